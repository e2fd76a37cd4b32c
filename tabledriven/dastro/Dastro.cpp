// Dastro A/D and D/A board (ISA): a 12-bit converter started by software behind 16 single-ended or
// 8 differential inputs, and two 12-bit D/A outputs, each 0 to 10 V or -5 to +5 V. Eight ports
// from the base address (100 as delivered):
//
//   +0  write: A/D input number          read: after every D/A write, the byte is discarded
//   +1  write: any value starts a conversion
//   +2  read: bit 7 set while converting; once clear, the high byte of the result
//   +3  read: low byte of the result
//   +4  D/A 1 code bits 7-0              +5  D/A 1 code bits 11-8 in bits 3-0
//   +6  D/A 2 code bits 7-0              +7  D/A 2 code bits 11-8 in bits 3-0
//
// The channel table and the outputs' channel indexes follow the input mode: the A/D inputs first,
// then the two outputs. The configuration build writes through the port instructions but reads
// all ones; the ARM build runs on the all-ones stub.
#include <cmath>

#include "tabledriven/devserver/devserver.h"

namespace {

using namespace varn;

enum Register {
  kInputSelect = 0,
  kStartConversion = 1,
  kStatusHigh = 2,
  kResultLow = 3,
  kDa1Low = 4,
  kDa1High = 5,
  kDa2Low = 6,
  kDa2High = 7,
  kReadBack = 0,
};
enum Setting { kBaseAddress, kGain, kInputMode, kInputCoding, kDa1Range, kDa2Range };

constexpr uint8_t kBusy = 0x80;
constexpr int kBusyPolls = 10;  // polls of a conversion before the pass is given up

constexpr const TChar* kInputModeChoices[] = {VT("单端输入"), VT("双端输入")};
constexpr const TChar* kInputCodingChoices[] = {VT("单极性原码"), VT("双极性偏移码")};
constexpr const TChar* kDaRangeChoices[] = {VT("0 -- 10V"), VT("-5 -- +5")};
constexpr PropertyRow kProperties[] = {
    {.name = VT("设备IO基地址(十进制)"), .defaultValue = 100},
    {.name = VT("放大增益"), .defaultValue = 1},  // divides every A/D value
    {.name = VT("输入方式"), .choices = MakeChoices(kInputModeChoices)},
    {.name = VT("输入极性"), .choices = MakeChoices(kInputCodingChoices)},
    {.name = VT("输出极性01"), .choices = MakeChoices(kDaRangeChoices)},
    {.name = VT("输出极性02"), .choices = MakeChoices(kDaRangeChoices)},
};

// Input mode 0: 16 single-ended inputs, 1: 8 differential inputs; other values have no table.
int AnalogInputs(const Settings& s) { return s[kInputMode] == 0 ? 16 : 8; }
bool HasChannelTable(const Settings& s) { return s[kInputMode] == 0 || s[kInputMode] == 1; }

// 0 to 10 V (range 0) or -5 to +5 V (range 1) in 4096 codes, kept within 12 bits.
constexpr double kDaCodesPerVolt = kConverterCodes / 10.0;  // 409.6: 4096 codes over a 10 V span
uint32_t DaCodeOf(int32_t range, double volts) {
  const double code = std::trunc((5.0 * range + volts) * kDaCodesPerVolt);
  return !(code > 0.0) ? 0 : code > kTopCode ? kTopCode : static_cast<uint32_t>(code);
}

struct DastroBoard : TableDrivenBoard<DastroBoard> {
  // The single-ended layout's groups; the board builds its table itself (Channels), the inputs
  // first.
  static constexpr BoardDescription kDescription = {
      .helpTopic = VT("Dastro"),
      .helpContext = 0x8F2D78B0,
      .device = {VT("中泰-Dastro"), {VT("DastroU.drv"), VT("DastroE.drv")}},
      .properties = MakeTable(kProperties),
      .channels = {.analogOut = 2, .analogIn = 16},
  };

  // AD00.. then DA00 and DA01, every one a numeric input for the host. An input mode other than 0
  // or 1 leaves the host's arrays as they are.
  void Channels(const Settings& s, CStringArray& names, CArray<int>& kinds) {
    if (!HasChannelTable(s)) return;
    ChannelTable table;
    table.AddGroup(AnalogInputs(s), kChannelNameFormats[kAD], 0, NumericIn);
    table.AddGroup(2, kChannelNameFormats[kDA], 0, NumericIn);
    table.Publish(names, kinds);
  }

  // The two outputs sit right behind the inputs.
  void Dispatch(DeviceRecord* device, const Settings& s, CArray<double>& values, int index, double value) {
    if (!HasChannelTable(s)) return;
    const int output = index - AnalogInputs(s);
    if (output == 0 || output == 1) WriteDA(device, s, values, index, value);
  }

  // Each input in turn: select it, 1 ms, start, then poll the busy bit 1 ms apart; a conversion
  // still busy after ten polls ends the whole pass and leaves that input and the later ones as
  // they were. The enabled flags are not read.
  void Collect(DeviceRecord* device, const Settings& s, const CArray<int>&, CArray<double>& values) {
    const PortIO io(device);
    const int base = s[kBaseAddress];
    // A gain of 0 would divide by zero: the inputs are then taken unamplified.
    const double gain = s[kGain] == 0 ? 1.0 : static_cast<double>(s[kGain]);
    for (int k = 0; k < AnalogInputs(s); ++k) {
      io.OutByte(Port(base, kInputSelect), static_cast<uint8_t>(k));
      Sleep(1);
      io.OutByte(Port(base, kStartConversion), 0);
      int polls = 0;
      do {
        Sleep(1);
        if (++polls > kBusyPolls) return;
      } while (io.InByte(Port(base, kStatusHigh)) >= kBusy);
      const int32_t high = io.InByte(Port(base, kStatusHigh));
      const int32_t low = io.InByte(Port(base, kResultLow));
      const int32_t tenths = (high * 256 + low) * 10;
      const double volts =
          s[kInputCoding] == 0 ? tenths / (gain * kConverterCodes) : (tenths * kCodeFraction - 5.0) / gain;
      StoreValue(values, k, volts);
    }
  }

  // D/A 1 or 2 at the two indexes behind the inputs. The value is stored first, as the outputs'
  // state; then the code's low byte, 1 ms, its high nibble, 1 ms, and the read of +0.
  void WriteDA(DeviceRecord* device, const Settings& s, CArray<double>& values, int index, double volts) {
    const int output = index - AnalogInputs(s);
    StoreValue(values, index, volts);
    const uint32_t code = DaCodeOf(s[output == 0 ? kDa1Range : kDa2Range], volts);
    const PortIO io(device);
    const int base = s[kBaseAddress];
    io.OutByte(Port(base, output == 0 ? kDa1Low : kDa2Low), static_cast<uint8_t>(code & 0xFF));
    Sleep(1);
    io.OutByte(Port(base, output == 0 ? kDa1High : kDa2High), static_cast<uint8_t>((code / 256) & 0x0F));
    Sleep(1);
    io.InByte(Port(base, kReadBack));
  }
};

}  // namespace

VARN_TABLE_DRIVEN_DRIVER(DastroBoard)
