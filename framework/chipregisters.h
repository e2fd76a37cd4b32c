// The 8255 parallel interface and the 8253/8254 counter as their data sheets lay them out: the
// registers, the bits of their control words and the words built from them. The drivers and the
// simulated chips of varnhost take the same names from here; standard library only.
#pragma once

#include <cstdint>

namespace varn {

// ---------------------------------------------------------------------------------------------
// 8255: three 8-bit ports and a control port; port C is two groups of four lines.
namespace ppi8255 {

// The registers, as offsets from port A.
enum Register : int { kPortA = 0, kPortB = 1, kPortC = 2, kControl = 3 };

// Lines of port C's two groups.
constexpr uint8_t kPortCLowLines = 0x0F;
constexpr uint8_t kPortCHighLines = 0xF0;

// Control word with bit 7 set (mode set): every group in mode 0 here, and one direction bit per
// group, set when the group is an input.
constexpr uint8_t kModeSet = 0x80;
constexpr uint8_t kPortAInput = 0x10;
constexpr uint8_t kPortBInput = 0x02;
constexpr uint8_t kPortCLowInput = 0x01;
constexpr uint8_t kPortCHighInput = 0x08;
constexpr uint8_t kPortCInput = kPortCLowInput | kPortCHighInput;
// Every group an input: the word a chip holds after reset.
constexpr uint8_t kAllInputs = kModeSet | kPortAInput | kPortBInput | kPortCInput;

constexpr bool IsModeSet(uint8_t word) { return (word & kModeSet) != 0; }

// Control word with bit 7 clear (bit set/reset): bits 3-1 name a line of port C, bit 0 says
// whether it is set or reset.
constexpr int BitSetResetLine(uint8_t word) { return (word >> 1) & 7; }
constexpr bool BitSetResetSets(uint8_t word) { return (word & 1) != 0; }

// A mode-set word being built: it starts with every group an output, and each input group sets
// its direction bits.
class ControlWord {
 public:
  constexpr void SetInput(uint8_t groupBits, bool input) {
    word_ = static_cast<uint8_t>(input ? word_ | groupBits : word_ & ~groupBits);
  }
  constexpr uint8_t Word() const { return word_; }

 private:
  uint8_t word_ = kModeSet;
};

}  // namespace ppi8255

// ---------------------------------------------------------------------------------------------
// 8253/8254: three 16-bit down-counters and a control port.
namespace pit8254 {

// The registers, as offsets from counter 0's data port: counters 0-2, then the control port.
enum Register : int { kControl = 3 };
constexpr int kCounters = 3;

// Control word: select bits 7-6, access bits 5-4, mode bits 3-1, BCD bit 0 (binary when clear).
constexpr uint8_t kSelectBits = 0xC0;
constexpr uint8_t kReadBack = 0xC0;  // select value 3: the 8254's read-back command
constexpr uint8_t SelectCounter(int counter) { return static_cast<uint8_t>(counter << 6); }
constexpr int SelectedCounter(uint8_t word) { return word >> 6; }

constexpr uint8_t kAccessBits = 0x30;
constexpr uint8_t kLatchCount = 0x00;  // access 0: the counter latch command
constexpr uint8_t kLowByteOnly = 0x10;
constexpr uint8_t kHighByteOnly = 0x20;
constexpr uint8_t kLowThenHigh = 0x30;

constexpr uint8_t kModeBits = 0x0E;
constexpr int kRateGeneratorMode = 2;
constexpr int kSquareWaveMode = 3;
constexpr uint8_t ModeBits(int mode) { return static_cast<uint8_t>(mode << 1); }
// Modes 6 and 7 are modes 2 and 3.
constexpr int ModeOf(uint8_t word) {
  const int mode = (word & kModeBits) >> 1;
  return mode > 5 ? mode - 4 : mode;
}
constexpr uint8_t kRateGenerator = ModeBits(kRateGeneratorMode);

// A read-back command latches the counts of the counters whose bits (1-3) it sets, unless its
// bit 5 is set.
constexpr uint8_t kReadBackKeepsCounts = 0x20;
constexpr uint8_t ReadBackCounterBit(int counter) { return static_cast<uint8_t>(2 << counter); }

// The words the drivers send: a counter run in mode 2, binary, loaded low byte then high byte;
// and the latch command of one counter.
constexpr uint8_t RateGeneratorWord(int counter) { return SelectCounter(counter) | kLowThenHigh | kRateGenerator; }
constexpr uint8_t LatchCommand(int counter) { return SelectCounter(counter) | kLatchCount; }

// The longest count, loaded into a counter that runs free.
constexpr uint16_t kFullCount = 0xFFFF;

}  // namespace pit8254
}  // namespace varn
