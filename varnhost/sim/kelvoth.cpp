// Simulated Kelvoth digital I/O board (0x150 as delivered): eight groups of eight lines at +0..+7,
// each group an input or an output as a whole. A read at +8+k makes group k an input, a write
// there an output; groups start as inputs. An input group reads its pins, an output group the lines
// it drives.
#include "varnhost/sim/boards.h"

namespace varnhost::sim {
namespace {

constexpr int kGroups = 8;

class KelvothModel : public BoardModel {
 public:
  KelvothModel(uint32_t base, const Inputs& in) : base_(base) {
    for (int k = 0; k < kGroups; ++k) pins_[k] = ByteInput(in, "kelvoth", "b" + std::to_string(k));
  }

  std::optional<uint32_t> Read(int width, uint32_t port, Micros) override {
    const uint32_t reg = port - base_;
    if (width != 8 || port < base_ || reg >= 2 * kGroups) return std::nullopt;
    if (reg < kGroups) return output_[reg] ? driven_[reg] : pins_[reg];
    output_[reg - kGroups] = false;  // the direction access of an input; no data behind it
    return std::nullopt;
  }

  void Write(int width, uint32_t port, uint32_t value, Micros) override {
    const uint32_t reg = port - base_;
    if (width != 8 || port < base_ || reg >= 2 * kGroups) return;
    if (reg < kGroups)
      driven_[reg] = uint8_t(value);
    else
      output_[reg - kGroups] = true;
  }

  std::vector<std::string> Outputs() const override {
    std::vector<std::string> lines;
    for (int k = 0; k < kGroups; ++k)
      lines.push_back("B" + std::to_string(k) + (output_[k] ? " output, drives " + Hex(driven_[k]) : " input"));
    return lines;
  }

 private:
  uint32_t base_;
  uint8_t pins_[kGroups] = {};
  uint8_t driven_[kGroups] = {};
  bool output_[kGroups] = {};
};

}  // namespace

BoardType KelvothBoardType() {
  Inputs defaults;  // b0 .. b7: the pins of each group, bit i line i
  const uint8_t pins[kGroups] = {0x01, 0x80, 0x0F, 0xF0, 0x55, 0xAA, 0x3C, 0xC3};
  for (int k = 0; k < kGroups; ++k) defaults["b" + std::to_string(k)] = pins[k];
  return {"kelvoth", 0x150, defaults, [](uint32_t base, const Inputs& in) -> std::unique_ptr<BoardModel> {
            return std::make_unique<KelvothModel>(base, in);
          }};
}

}  // namespace varnhost::sim
