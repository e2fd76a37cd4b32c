// Simulated Virdan digital I/O board, ten ports from its base address (0x300 as delivered): two
// 8255 chips at +0 and +4, the direction register at +8 and the register at +9 that the driver
// writes 0 before and 0xFF after programming them; both registers are write-only and shown.
#include "varnhost/sim/boards.h"

namespace varnhost::sim {
namespace {

constexpr uint32_t kChips[] = {0, 4};
constexpr uint32_t kDirection = 8, kProgramming = 9;

class VirdanModel : public BoardModel {
 public:
  VirdanModel(uint32_t base, const Inputs& in) : base_(base) {
    for (int c = 0; c < 2; ++c) SetPins(ppi_[c], in, "virdan", c);
  }

  std::optional<uint32_t> Read(int width, uint32_t port, Micros) override {
    const uint32_t reg = port - base_;
    if (width != 8 || port < base_ || reg > kProgramming) return std::nullopt;
    for (int c = 0; c < 2; ++c)
      if (auto value = ReadPpi(ppi_[c], reg, kChips[c])) return value;
    return std::nullopt;
  }

  void Write(int width, uint32_t port, uint32_t value, Micros) override {
    const uint32_t reg = port - base_;
    if (width != 8 || port < base_ || reg > kProgramming) return;
    if (WritePpi(ppi_[0], reg, kChips[0], value) || WritePpi(ppi_[1], reg, kChips[1], value)) return;
    (reg == kDirection ? direction_ : programming_) = uint8_t(value);
  }

  std::vector<std::string> Outputs() const override {
    return {"first " + PpiOutputs(ppi_[0]), "second " + PpiOutputs(ppi_[1]),
            "direction register " + Hex(direction_) + ", register +9 " + Hex(programming_)};
  }

 private:
  uint32_t base_;
  Ppi8255 ppi_[2];
  uint8_t direction_ = 0, programming_ = 0;
};

}  // namespace

BoardType VirdanBoardType() {
  Inputs defaults;  // pa0, pb0, pc0 (first 8255), pa1, pb1, pc1 (second): the input pins of each port
  for (int c = 0; c < 2; ++c) AddPinDefaults(defaults, c);
  return {"virdan", 0x300, defaults, [](uint32_t base, const Inputs& in) -> std::unique_ptr<BoardModel> {
            return std::make_unique<VirdanModel>(base, in);
          }};
}

}  // namespace varnhost::sim
