// Stavik counter/timer board (ISA): six 16-bit counters with a mode register each, six frequency
// outputs divided down from a 10 MHz time base, 16 digital inputs and 16 digital outputs. Four
// counter chips of three counters each, then the digital ports, the mode registers and the
// output switches, 25 ports from the base address (512 as delivered):
//
//   +0..+2    frequency outputs 0-2: divisor, low byte then high byte      +3  control
//   +4..+6    frequency outputs 3-5, the same                              +7  control
//   +8..+10   counters 0-2: count, low byte then high byte, write and read +11 control
//   +12..+14  counters 3-5, the same                                       +15 control
//   +16       digital inputs 0-7 / outputs 0-7
//   +17       digital inputs 8-15 / outputs 8-15
//   +18..+23  mode register of counter 0-5
//   +24       frequency-output switches: bit i clear turns output i on
//
// The x86 runtime build reaches the board with the 16-bit port instructions, so every write also
// sends 0 to the port after the addressed one. The other builds run on the zero stub.
#include "framework/chipregisters.h"
#include "tabledriven/devserver/devserver.h"

namespace {

using namespace varn;

enum Register {
  kFoutChipA = 0,                    // frequency outputs 0-2
  kFoutChipB = 4,                    // frequency outputs 3-5
  kCounterChipA = 8,                 // counters 0-2
  kCounterChipB = 12,                // counters 3-5
  kChipControl = pit8254::kControl,  // from each chip's first port
  kDigitalLow = 16,
  kDigitalHigh = 17,
  kFirstMode = 18,
  kOutputSwitches = 24,
};

// What the run start writes to each chip's control port: counter 0, low then high byte, mode 2,
// binary (0x34). The counters' own modes are the board's mode registers.
constexpr uint8_t kChipControlWord = pit8254::RateGeneratorWord(0);
constexpr int64_t kTimeBaseHz = 10000000;  // the frequency outputs' time base, 10 MHz

enum Setting { kBaseAddress, kRepeatCount, kReduceMode, kFirstFoutSwitch, kFirstCounterMode = kFirstFoutSwitch + 6 };

// Channel indexes.
constexpr int kFirstDo = 16, kDigitalBits = 16, kFirstCounter = 32, kFirstFout = 38, kCounters = 6;

constexpr PropertyRow kProperties[] = {
    {.name = VT("设备IO基地址(十进制)"), .defaultValue = 512},
    // The repeat count and the reduction are shown and stored; this board converts nothing (kept:
    // stored settings hold them).
    {.name = VT("重复采集次数"), .defaultValue = 10},
    {.name = VT("AD前处理方式"), .choices = MakeChoices(kReductionChoices)},
    {.name = VT("Fout0"), .choices = MakeChoices(kOnOffChoices)},
    {.name = VT("Fout1"), .choices = MakeChoices(kOnOffChoices)},
    {.name = VT("Fout2"), .choices = MakeChoices(kOnOffChoices)},
    {.name = VT("Fout3"), .choices = MakeChoices(kOnOffChoices)},
    {.name = VT("Fout4"), .choices = MakeChoices(kOnOffChoices)},
    {.name = VT("Fout5"), .choices = MakeChoices(kOnOffChoices)},
    {.name = VT("Counter0"), .choices = MakeChoices(kCounterModeChoices)},
    {.name = VT("Counter1"), .choices = MakeChoices(kCounterModeChoices)},
    {.name = VT("Counter2"), .choices = MakeChoices(kCounterModeChoices)},
    {.name = VT("Counter3"), .choices = MakeChoices(kCounterModeChoices)},
    {.name = VT("Counter4"), .choices = MakeChoices(kCounterModeChoices)},
    {.name = VT("Counter5"), .choices = MakeChoices(kCounterModeChoices)},
};

// Counter or frequency output i (0-5) of a pair of chips: the first three on one, the rest on the
// other.
int ChipPort(int base, int firstChip, int secondChip, int i) {
  return i < 3 ? Port(base, firstChip + i) : Port(base, secondChip + i - 3);
}

// The divisor of the 10 MHz time base for a frequency in hertz: below 1 Hz (0 and negative values
// included) as 1 Hz, above the time base as the time base itself; at most the counter's full count.
uint16_t Divisor(double hz) {
  if (!(hz >= 1.0)) return pit8254::kFullCount;
  if (hz >= static_cast<double>(kTimeBaseHz)) return 1;
  const int64_t divisor = kTimeBaseHz / static_cast<int64_t>(hz);
  return static_cast<uint16_t>(divisor > pit8254::kFullCount ? pit8254::kFullCount : divisor);
}

struct StavikBoard : TableDrivenBoard<StavikBoard> {
  static constexpr bool kPresetsSlotZero = true;

  static constexpr BoardDescription kDescription = {
      .helpTopic = VT("Stavik"),
      .helpContext = 0x8F2CE055,
      .device = {VT("研华-Stavik"), {VT("StavikU.drv"), VT("StavikE.drv")}},
      .properties = MakeTable(kProperties),
      .channels = {.digitalIn = kDigitalBits, .digitalOut = kDigitalBits, .counters = kCounters, .frequencyOut = 6},
  };

  // The four chips' control words, each counter's mode and a start count of 0xFFFF, then the
  // frequency-output switches.
  void RunInit(DeviceRecord* device, const Settings& s) {
    const PortIO io(device);
    const int base = s[kBaseAddress];
    for (int chip : {kFoutChipA, kFoutChipB, kCounterChipA, kCounterChipB})
      io.OutByte(Port(base, chip + kChipControl), kChipControlWord);
    for (int i = 0; i < kCounters; ++i) {
      io.OutByte(Port(base, kFirstMode + i), static_cast<uint8_t>(s[kFirstCounterMode + i]));
      const int data = ChipPort(base, kCounterChipA, kCounterChipB, i);
      io.OutByte(data, static_cast<uint8_t>(pit8254::kFullCount & 0xFF));
      io.OutByte(data, static_cast<uint8_t>(pit8254::kFullCount >> 8));
    }
    uint8_t switches = 0;
    for (int f = 0; f < 6; ++f)
      if (s[kFirstFoutSwitch + f] != 0) switches |= static_cast<uint8_t>(1u << f);
    io.OutByte(Port(base, kOutputSwitches), switches);
  }

  // Digital inputs, then the six counts, read low byte then high byte without a latch command.
  // The enabled flags are not read.
  void Collect(DeviceRecord* device, const Settings& s, const CArray<int>&, CArray<double>& values) {
    const PortIO io(device);
    const int base = s[kBaseAddress];
    ReadInputPorts(io, base, kDigitalLow, 2, 0, kDigitalBits, values);
    for (int i = 0; i < kCounters; ++i) {
      const int data = ChipPort(base, kCounterChipA, kCounterChipB, i);
      const uint32_t low = io.InByte(data);
      const uint32_t high = io.InByte(data);
      StoreValue(values, kFirstCounter + i, high * 256 + low);
    }
  }

  // Both output bytes rebuilt from the host's values with output index - 16 taken from the
  // command; the value goes into the host's array, the outputs' state.
  void WriteDO(DeviceRecord* device, const Settings& s, CArray<double>& values, int index, double value) {
    const CByteArray image = WriteOutput(values, kFirstDo, kDigitalBits, index, value, StoredOutput::AsGiven);
    const PortIO io(device);
    io.OutByte(Port(s[kBaseAddress], kDigitalLow), image[0]);
    io.OutByte(Port(s[kBaseAddress], kDigitalHigh), image[1]);
  }

  // Frequency output index - 38 set to the value in hertz; the host's array is not updated.
  void WriteFout(DeviceRecord* device, const Settings& s, CArray<double>&, int index, double hz) {
    const uint16_t divisor = Divisor(hz);
    const int port = ChipPort(s[kBaseAddress], kFoutChipA, kFoutChipB, index - kFirstFout);
    const PortIO io(device);
    io.OutByte(port, static_cast<uint8_t>(divisor & 0xFF));
    io.OutByte(port, static_cast<uint8_t>(divisor >> 8));
  }
};

}  // namespace

VARN_TABLE_DRIVEN_DRIVER(StavikBoard)
