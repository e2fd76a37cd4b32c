// Simulated Tulmar digital I/O board (0x300 as delivered): 16 IDI inputs at +0, +1 and 16 DI inputs
// at +2, +3 (low byte first); writes to the same four ports drive 16 IDO and 16 DO outputs.
#include <cmath>
#include <cstdio>

#include "varnhost/sim/boards.h"

namespace varnhost::sim {
namespace {

// An input that stands for sixteen pins: a whole number from 0 to 65535.
uint16_t WordInput(const Inputs& inputs, const std::string& name) {
  const double v = inputs.at(name);
  if (!(v >= 0 && v <= 65535) || std::floor(v) != v)
    throw BoardError("tulmar input \"" + name + "\" stands for sixteen pins: a whole number from 0 to 65535");
  return uint16_t(v);
}

class TulmarModel : public BoardModel {
 public:
  TulmarModel(uint32_t base, const Inputs& in) : base_(base), in_{WordInput(in, "idi"), WordInput(in, "di")} {}

  // Register 2g + h: group g (0 IDI/IDO, 1 DI/DO), byte h (0 low, 1 high).
  std::optional<uint32_t> Read(int width, uint32_t port, Micros) override {
    const uint32_t reg = port - base_;
    if (width != 8 || port < base_ || reg > 3) return std::nullopt;
    return (in_[reg / 2] >> (8 * (reg % 2))) & 0xFF;
  }

  void Write(int width, uint32_t port, uint32_t value, Micros) override {
    const uint32_t reg = port - base_;
    if (width != 8 || port < base_ || reg > 3) return;
    const int shift = 8 * int(reg % 2);
    out_[reg / 2] = uint16_t((out_[reg / 2] & ~(0xFF << shift)) | (value & 0xFF) << shift);
  }

  std::vector<std::string> Outputs() const override { return {"IDO " + Hex16(out_[0]), "DO " + Hex16(out_[1])}; }

  static std::string Hex16(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", unsigned(value));
    return text;
  }

 private:
  uint32_t base_;
  uint16_t in_[2];
  uint16_t out_[2] = {0, 0};
};

}  // namespace

BoardType TulmarBoardType() {
  Inputs defaults;  // the pins of each input group, bit i input i
  defaults["idi"] = 0x8421;
  defaults["di"] = 0x00FF;
  return {"tulmar", 0x300, defaults, [](uint32_t base, const Inputs& in) -> std::unique_ptr<BoardModel> {
            return std::make_unique<TulmarModel>(base, in);
          }};
}

}  // namespace varnhost::sim
