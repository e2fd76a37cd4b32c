// Simulated Gurnish digital-I/O and counter board, twelve ports from its base address (0x100 as
// delivered): an 8254 at +0..+3 whose counters count the pulses at their clock inputs, and two
// 8255 chips at +4 and +8.
#include "varnhost/sim/boards.h"

namespace varnhost::sim {
namespace {

constexpr uint32_t kCounters = 0, kChips[] = {4, 8};
constexpr uint32_t kLastRegister = 11;

class GurnishModel : public BoardModel {
 public:
  GurnishModel(uint32_t base, const Inputs& in) : base_(base), pit_(Clocks(in)) {
    for (int c = 0; c < 2; ++c) SetPins(ppi_[c], in, "gurnish", c);
  }

  std::optional<uint32_t> Read(int width, uint32_t port, Micros now) override {
    const uint32_t reg = port - base_;
    if (width != 8 || port < base_ || reg > kLastRegister) return std::nullopt;
    if (reg < kChips[0]) return ReadPit(pit_, reg, kCounters, now);
    for (int c = 0; c < 2; ++c)
      if (auto value = ReadPpi(ppi_[c], reg, kChips[c])) return value;
    return std::nullopt;
  }

  void Write(int width, uint32_t port, uint32_t value, Micros now) override {
    const uint32_t reg = port - base_;
    if (width != 8 || port < base_ || reg > kLastRegister) return;
    if (WritePit(pit_, reg, kCounters, value, now)) return;
    if (!WritePpi(ppi_[0], reg, kChips[0], value)) WritePpi(ppi_[1], reg, kChips[1], value);
  }

  std::vector<std::string> Outputs() const override {
    return {"first " + PpiOutputs(ppi_[0]), "second " + PpiOutputs(ppi_[1])};
  }

 private:
  uint32_t base_;
  Pit8254 pit_;
  Ppi8255 ppi_[2];
};

}  // namespace

BoardType GurnishBoardType() {
  Inputs defaults;  // pa0, pb0, pc0 (first 8255), pa1, pb1, pc1 (second); counter0_hz .. counter2_hz
  for (int c = 0; c < 2; ++c) AddPinDefaults(defaults, c);
  AddClockDefaults(defaults);
  return {"gurnish",
          0x100,
          defaults,
          [](uint32_t base, const Inputs& in) -> std::unique_ptr<BoardModel> {
            return std::make_unique<GurnishModel>(base, in);
          },
          {{"计数器", "counts"}}};
}

}  // namespace varnhost::sim
