// Simulated Dastro A/D and D/A board, eight ports from its base address (100 as delivered): a
// 12-bit converter behind 16 inputs (8 differential pairs k / k+8 when the "mode" jumper is 1),
// after an amplifier of gain "gain", over 0 to 10 V or, with the "bipolar" jumper, -5 to +5 V; it
// is busy for "conversion_us" after each start, with bit 7 of +2 set. Two 12-bit D/A outputs,
// each 0 to 10 V or, with its jumper "da1_bipolar" / "da2_bipolar", -5 to +5 V.
#include "varnhost/sim/boards.h"

namespace varnhost::sim {
namespace {

bool Jumper(const Inputs& in, const std::string& name) {
  const double v = in.at(name);
  if (v != 0 && v != 1) throw BoardError("dastro input \"" + name + "\" is 0 or 1");
  return v == 1;
}

Span SpanOf(bool bipolar) { return bipolar ? Span{-5.0, 5.0} : Span{0.0, 10.0}; }

class DastroModel : public BoardModel {
 public:
  DastroModel(uint32_t base, const Inputs& in)
      : base_(base),
        ad_(in, 16, SpanOf(Jumper(in, "bipolar")), Micros(ConversionTime(in))),
        differential_(Jumper(in, "mode")),
        gain_(in.at("gain")) {
    if (!(gain_ > 0)) throw BoardError("dastro input \"gain\" is above 0");
    daBipolar_[0] = Jumper(in, "da1_bipolar");
    daBipolar_[1] = Jumper(in, "da2_bipolar");
  }

  std::optional<uint32_t> Read(int width, uint32_t port, Micros now) override {
    const uint32_t reg = port - base_;
    if (width != 8 || port < base_) return std::nullopt;
    if (reg == 2) return ad_.Busy(now) ? 0x80 : ad_.Result() >> 8;
    if (reg == 3) return ad_.Result() & 0xFF;
    return std::nullopt;
  }

  void Write(int width, uint32_t port, uint32_t value, Micros now) override {
    const uint32_t reg = port - base_;
    if (width != 8 || port < base_ || reg > 7) return;
    switch (reg) {
      case 0: input_ = int(value & 0x0F); break;
      case 1: ad_.Start(gain_ * (differential_ ? ad_.Pair(input_ & 7) : ad_.Input(input_)), now); break;
      case 4: daLow_[0] = uint8_t(value); break;
      case 5: da_[0] = (value & 0x0F) << 8 | daLow_[0]; break;
      case 6: daLow_[1] = uint8_t(value); break;
      case 7: da_[1] = (value & 0x0F) << 8 | daLow_[1]; break;
      default: break;
    }
  }

  std::vector<std::string> Outputs() const override {
    std::vector<std::string> lines;
    for (int k = 0; k < 2; ++k) lines.push_back(DaOutputLine(k + 1, da_[k], SpanOf(daBipolar_[k])));
    return lines;
  }

 private:
  static double ConversionTime(const Inputs& in) {
    const double us = in.at("conversion_us");
    if (!(us >= 0 && us <= 1e9)) throw BoardError("dastro input \"conversion_us\" is 0 to 1e9 microseconds");
    return us;
  }

  uint32_t base_;
  AnalogInputs ad_;
  bool differential_;
  double gain_;
  bool daBipolar_[2] = {};
  int input_ = 0;
  uint8_t daLow_[2] = {};
  uint32_t da_[2] = {};
};

}  // namespace

BoardType DastroBoardType() {
  Inputs defaults = AnalogInputDefaults(16);
  for (int k = 0; k < 16; ++k) defaults["ad" + std::to_string(k)] += 5.0;  // inside 0 to 10 V
  defaults["mode"] = 0;     // 0: 16 single-ended inputs, 1: 8 differential pairs
  defaults["bipolar"] = 0;  // converter span: 0 to 10 V, or -5 to +5 V
  defaults["gain"] = 1;
  defaults["conversion_us"] = 15;
  defaults["da1_bipolar"] = 0;
  defaults["da2_bipolar"] = 0;
  return {"dastro",
          100,
          defaults,
          [](uint32_t base, const Inputs& in) -> std::unique_ptr<BoardModel> {
            return std::make_unique<DastroModel>(base, in);
          },
          {{"AD", "V"}, {"DA", "V"}},
          {},
          {"DA"}};  // its two D/A outputs, listed as numeric inputs
}

}  // namespace varnhost::sim
