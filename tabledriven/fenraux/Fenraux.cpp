// Fenraux four-channel D/A board (ISA): four 12-bit outputs, each with its own range, eight ports
// from the base address (512 as delivered), written only:
//
//   +0  D/A 1 code bits 7-0   (read after every write, the byte is discarded)
//   +1  D/A 1 code bits 11-8 in bits 3-0
//   +2, +3  D/A 2    +4, +5  D/A 3    +6, +7  D/A 4, the same layout
//
// The ARM runtime build reaches the board through memory at the port numbers; the configuration
// build writes through the port instructions but reads nothing from the board.
#include "tabledriven/devserver/devserver.h"

namespace {

using namespace varn;

enum Register { kFirstDaLow = 0, kFirstDaHigh = 1, kDaStride = 2, kReadBack = 0 };
enum Setting { kBaseAddress, kFirstRange };
constexpr int kOutputs = 4;

constexpr const TChar* kRangeChoices[] = {VT("0 - 0 - 5V"), VT("1 - 0 - 10V"), VT("2 - ±2.5V"), VT("3 - ±5V"),
                                          VT("4 - ±10V")};
constexpr PropertyRow kProperties[] = {
    {.name = VT("设备IO基地址(十进制)"), .defaultValue = 512},
    {.name = VT("D/A1输出范围选择"), .choices = MakeChoices(kRangeChoices)},
    {.name = VT("D/A2输出范围选择"), .choices = MakeChoices(kRangeChoices)},
    {.name = VT("D/A3输出范围选择"), .choices = MakeChoices(kRangeChoices)},
    {.name = VT("D/A4输出范围选择"), .choices = MakeChoices(kRangeChoices)},
};

// The output span of each range choice, in volts.
struct Range {
  double low, high;
};
constexpr Range kRanges[] = {{0.0, 5.0}, {0.0, 10.0}, {-2.5, 2.5}, {-5.0, 5.0}, {-10.0, 10.0}};

// A range setting beyond the choices (only stored bytes can bring one) is taken as range 0.
const Range& RangeOf(int32_t setting) { return setting >= 0 && setting < 5 ? kRanges[setting] : kRanges[0]; }

struct FenrauxBoard : TableDrivenBoard<FenrauxBoard> {
  static constexpr BoardDescription kDescription = {
      .helpTopic = kConfigurationBuild ? VT("Fenraux") : VT("Fenraux.htm"),
      .helpContext = 0x8F3B31F6,
      .device = {VT("中泰Fenraux"), {VT("FenrauxU.drv"), VT("FenrauxE.drv")}},
      .properties = MakeTable(kProperties),
      .channels = {.analogOut = kOutputs},
  };

  // The host lists the four outputs as numeric inputs (kept: configured projects have them so).
  ChannelKind GroupKind(int group) const { return group == kDA ? NumericIn : TableDrivenBoard::GroupKind(group); }

  // Output c = channel index, D/A c + 1: the volts clamped into its range (a value within 2^-23 of
  // an end gives that end's code either way), 12 bits, low byte then high nibble, then the read of
  // +0 between two 1 ms waits. The host's array is not updated.
  void WriteDA(DeviceRecord* device, const Settings& s, CArray<double>&, int c, double volts) {
    if (c < 0 || c >= kOutputs) return;
    const Range& range = RangeOf(s[kFirstRange + c]);
    const uint32_t code = DaCode(volts, range.low, range.high);
    const PortIO io(device);
    const int base = s[kBaseAddress];
    io.OutByte(Port(base, kFirstDaLow + kDaStride * c), static_cast<uint8_t>(code & 0xFF));
    io.OutByte(Port(base, kFirstDaHigh + kDaStride * c), static_cast<uint8_t>((code / 256) & 0x0F));
    Sleep(1);
    io.InByte(Port(base, kReadBack));
    Sleep(1);
  }
};

}  // namespace

VARN_TABLE_DRIVEN_DRIVER(FenrauxBoard)
