// Simulated Stavik counter/timer board, 25 ports from its base address (512 as delivered): four
// 8254-type chips, the first two dividing a 10 MHz time base for frequency outputs 0-5, the other
// two counting pulses at the inputs of counters 0-5; 16 digital inputs and outputs; a mode
// register per counter and the frequency-output switches (bit i set: output i off). An 8-bit
// board: a 16-bit access reaches the addressed port and the next, low byte first.
#include <cmath>
#include <cstdio>

#include "varnhost/sim/boards.h"

namespace varnhost::sim {
namespace {

constexpr double kTimeBaseHz = 10e6;
constexpr uint32_t kChips = 4, kDigitalLow = 16, kDigitalHigh = 17, kFirstMode = 18, kSwitches = 24;

std::string Hertz(double hz) {
  char text[32];
  std::snprintf(text, sizeof text, hz == std::floor(hz) ? "%.0f Hz" : "%.2f Hz", hz);
  return text;
}

class StavikModel : public BoardModel {
 public:
  StavikModel(uint32_t base, const Inputs& in)
      : base_(base),
        chips_{Pit8254({kTimeBaseHz, kTimeBaseHz, kTimeBaseHz}), Pit8254({kTimeBaseHz, kTimeBaseHz, kTimeBaseHz}),
               Pit8254({Clock(in, 0), Clock(in, 1), Clock(in, 2)}),
               Pit8254({Clock(in, 3), Clock(in, 4), Clock(in, 5)})} {
    pins_[0] = ByteInput(in, "stavik", "di_low");
    pins_[1] = ByteInput(in, "stavik", "di_high");
  }

  std::optional<uint32_t> Read(int width, uint32_t port, Micros now) override {
    if (width == 8) return ReadByte(port, now);
    if (width != 16) return std::nullopt;
    const auto low = ReadByte(port, now), high = ReadByte(port + 1, now);
    if (!low && !high) return std::nullopt;
    return low.value_or(0xFF) | high.value_or(0xFF) << 8;
  }

  void Write(int width, uint32_t port, uint32_t value, Micros now) override {
    if (width == 8) WriteByte(port, uint8_t(value), now);
    if (width != 16) return;
    WriteByte(port, uint8_t(value), now);
    WriteByte(port + 1, uint8_t(value >> 8), now);
  }

  std::vector<std::string> Outputs() const override {
    std::string fout = "frequency outputs:", modes = "counter modes 0-5:";
    for (int f = 0; f < 6; ++f) {
      const uint16_t divisor = chips_[size_t(f / 3)].Reload(f % 3);
      fout += " " + std::to_string(f) + " ";
      if (switches_ & (1u << f))
        fout += "off";
      else if (divisorBytes_[f] < 2)
        fout += "no divisor";
      else
        fout += Hertz(kTimeBaseHz / (divisor == 0 ? 65536 : divisor));
      modes += " " + std::to_string(modes_[f]);
    }
    return {fout, modes, "output switches " + Hex(switches_),
            "digital outputs 0-7 " + Hex(outputs_[0]) + ", 8-15 " + Hex(outputs_[1])};
  }

 private:
  static double Clock(const Inputs& in, int counter) {
    const double hz = in.at("counter" + std::to_string(counter) + "_hz");
    if (!(hz >= 0 && hz <= 1e9)) throw BoardError("stavik counter clock inputs are 0 to 1e9 Hz");
    return hz;
  }

  std::optional<uint32_t> ReadByte(uint32_t port, Micros now) {
    const uint32_t reg = port - base_;
    if (port < base_ || reg > kDigitalHigh) return std::nullopt;
    if (reg == kDigitalLow || reg == kDigitalHigh) return pins_[reg - kDigitalLow];
    return ReadPit(chips_[reg / 4], reg, reg / 4 * 4, now);
  }

  void WriteByte(uint32_t port, uint8_t value, Micros now) {
    const uint32_t reg = port - base_;
    if (port < base_ || reg > kSwitches) return;
    if (reg < kChips * 4) {
      WritePit(chips_[reg / 4], reg, reg / 4 * 4, value, now);
      if (reg < 8 && reg % 4 != 3) ++divisorBytes_[reg / 4 * 3 + reg % 4];
      if (reg < 8 && reg % 4 == 3 && value >> 6 < 3 && (value >> 4 & 3) != 0)  // a new access mode
        divisorBytes_[reg / 4 * 3 + (value >> 6)] = 0;
    } else if (reg == kDigitalLow || reg == kDigitalHigh) {
      outputs_[reg - kDigitalLow] = value;
    } else if (reg < kSwitches) {
      modes_[reg - kFirstMode] = value;
    } else {
      switches_ = value;
    }
  }

  uint32_t base_;
  Pit8254 chips_[kChips];
  uint8_t pins_[2] = {};
  uint8_t outputs_[2] = {};
  uint8_t modes_[6] = {};
  uint8_t switches_ = 0;
  int divisorBytes_[6] = {};  // bytes written to each frequency output's divisor
};

}  // namespace

BoardType StavikBoardType() {
  Inputs defaults;
  defaults["di_low"] = 0x5A;   // digital input pins 0-7
  defaults["di_high"] = 0x81;  // and 8-15
  // Fast enough for the counts to move between two passes on the virtual clock (a microsecond a
  // bus access), and slower ones.
  const double clocks[6] = {1e6, 250e3, 40e3, 5e3, 100, 1};
  for (int i = 0; i < 6; ++i) defaults["counter" + std::to_string(i) + "_hz"] = clocks[i];
  return {"stavik",
          512,
          defaults,
          [](uint32_t base, const Inputs& in) -> std::unique_ptr<BoardModel> {
            return std::make_unique<StavikModel>(base, in);
          },
          {{"Counter", "counts"}, {"Fout", "Hz"}},
          // 10 MHz divided by a 16-bit divisor.
          {{"Fout", 10e6 / 65535, 10e6, true, "Hz"}}};
}

}  // namespace varnhost::sim
