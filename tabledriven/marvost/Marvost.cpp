// Marvost digital-output board: 64 outputs as four 16-bit output ports from the base address (320
// as delivered), output c being bit c mod 16 of its word, bit 0 the lowest:
//
//   +0  outputs 0-15     +2  outputs 16-31     +4  outputs 32-47     +6  outputs 48-63
//
// No inputs. The outputs cannot be read back: the host's value array holds each as 1.0 or 0.0, and
// a write sends the whole word of its output rebuilt from it.
#include "tabledriven/devserver/devserver.h"

namespace {

using namespace varn;

enum Setting { kBaseAddress };
enum Register { kWord0 = 0 };
constexpr int kOutputs = 64, kOutputsPerWord = 16;

constexpr PropertyRow kProperties[] = {
    {.name = VT("设备IO基地址(十进制)"), .defaultValue = 320},
};

struct MarvostBoard : TableDrivenBoard<MarvostBoard> {
  static constexpr BoardDescription kDescription = {
      .helpTopic = VT("Marvost"),
      .helpContext = kConfigurationBuild ? 0x8F2D54BDu : 0x8936F5F5u,
      .device = {VT("Marvost"), {VT("MarvostU.drv"), VT("MarvostE.drv")}},
      .properties = MakeTable(kProperties),
      .channels = {.digitalOut = kOutputs},
  };

  // The value is kept as 1.0 or 0.0; only the word of the output goes out.
  void WriteDO(DeviceRecord* device, const Settings& s, CArray<double>& values, int index, double value) {
    const CByteArray image = WriteOutput(values, 0, kOutputs, index, value, StoredOutput::OnOrOff);
    const int w = index / kOutputsPerWord;
    const auto word = static_cast<uint16_t>(image[2 * w] | image[2 * w + 1] << 8);
    PortIO(device).OutWord(Port(s[kBaseAddress], kWord0 + 2 * w), word);
  }
};

}  // namespace

VARN_TABLE_DRIVEN_DRIVER(MarvostBoard)
