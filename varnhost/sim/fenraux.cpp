// Simulated Fenraux four-channel D/A board, eight ports from its base address (512 as delivered):
// D/A k (1-4) takes its code's low byte at +2(k-1) and bits 11-8 at the port after it, the high
// write loading the whole code. Each output's range is set by its jumper, "range1" .. "range4":
// 0 for 0-5 V, 1 for 0-10 V, 2 for ±2.5 V, 3 for ±5 V, 4 for ±10 V. Nothing answers reads.
#include "varnhost/sim/boards.h"

namespace varnhost::sim {
namespace {

constexpr int kOutputs = 4;
constexpr Span kRanges[] = {{0, 5}, {0, 10}, {-2.5, 2.5}, {-5, 5}, {-10, 10}};

class FenrauxModel : public BoardModel {
 public:
  FenrauxModel(uint32_t base, const Inputs& in) : base_(base) {
    for (int k = 0; k < kOutputs; ++k) {
      const double range = in.at("range" + std::to_string(k + 1));
      if (!(range >= 0 && range <= 4) || range != int(range))
        throw BoardError("fenraux inputs \"range1\" .. \"range4\" are range codes 0 to 4");
      range_[k] = int(range);
    }
  }

  std::optional<uint32_t> Read(int, uint32_t, Micros) override { return std::nullopt; }

  void Write(int width, uint32_t port, uint32_t value, Micros) override {
    const uint32_t reg = port - base_;
    if (width != 8 || port < base_ || reg >= 2 * kOutputs) return;
    const int k = int(reg / 2);
    if (reg % 2 == 0)
      low_[k] = uint8_t(value);
    else
      code_[k] = (value & 0x0F) << 8 | low_[k];
  }

  std::vector<std::string> Outputs() const override {
    std::vector<std::string> lines;
    for (int k = 0; k < kOutputs; ++k) lines.push_back(DaOutputLine(k + 1, code_[k], kRanges[range_[k]]));
    return lines;
  }

 private:
  uint32_t base_;
  int range_[kOutputs] = {};
  uint8_t low_[kOutputs] = {};
  uint32_t code_[kOutputs] = {};
};

}  // namespace

BoardType FenrauxBoardType() {
  Inputs defaults;  // the range jumper of each output, as the driver's range choices number them
  for (int k = 1; k <= kOutputs; ++k) defaults["range" + std::to_string(k)] = 0;
  return {"fenraux",
          512,
          defaults,
          [](uint32_t base, const Inputs& in) -> std::unique_ptr<BoardModel> {
            return std::make_unique<FenrauxModel>(base, in);
          },
          {{"DA", "V"}},
          {},
          {"DA"}};  // its four D/A outputs, listed as numeric inputs
}

}  // namespace varnhost::sim
