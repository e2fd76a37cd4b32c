// Boards of plain digital ports: input ports read whole into the DI channels, output ports that
// cannot be read back, rebuilt from the host's values on every write. What such a board is fits in
// one row: its description (the base address its one property, the groups DI and DO), where its
// input and output ports sit, how wide an output port is, which ports a write sends and how the
// written value is kept:
//
//   constexpr varn::DigitalPortsRow kNolvar = {
//       .description = {...}, .firstInputPort = 0, .firstOutputPort = 0,
//       .sends = varn::SentOutputs::PortOfTheOutput, .stores = varn::StoredOutput::OnOrOff};
//   using NolvarBoard = varn::DigitalPortsBoard<kNolvar>;
//   VARN_TABLE_DRIVEN_DRIVER(NolvarBoard)
#pragma once

#include <cstdint>

#include "tabledriven/devserver/devserver.h"

namespace varn {

// Which output ports a write sends: all of them, port 0 first, or only the one of its output.
enum class SentOutputs { AllPorts, PortOfTheOutput };

struct DigitalPortsRow {
  BoardDescription description;  // its one property the base address; its DI and DO groups
  int firstInputPort = 0;        // input k is bit k mod 8 of the byte port firstInputPort + k / 8
  int firstOutputPort = 0;       // output port p at firstOutputPort + p * outputWidth / 8
  int outputWidth = 8;           // bits of an output port: 8 (byte ports) or 16 (word ports)
  SentOutputs sends = SentOutputs::AllPorts;
  StoredOutput stores = StoredOutput::AsGiven;  // the written value kept in the host's array
};

template <const DigitalPortsRow& kRow>
struct DigitalPortsBoard : TableDrivenBoard<DigitalPortsBoard<kRow>> {
  static constexpr const BoardDescription& kDescription = kRow.description;
  static constexpr int kInputs = kRow.description.channels.digitalIn;
  static constexpr int kOutputs = kRow.description.channels.digitalOut;
  static constexpr int kPortBytes = kRow.outputWidth / 8;
  static_assert(kRow.description.properties.count == 1, "the base address is the only setting");
  static_assert(kInputs >= 0 && kInputs % 8 == 0 && kOutputs >= 0, "inputs come in whole ports");
  static_assert((kRow.outputWidth == 8 || kRow.outputWidth == 16) && kOutputs % kRow.outputWidth == 0,
                "outputs come in whole byte or word ports");
  static constexpr int kBaseAddress = 0;  // the setting

  // Every input port read first, then every input from its bit; the enabled flags are not read and
  // the output slots are not touched.
  void Collect(DeviceRecord* device, const Settings& s, const CArray<int>&, CArray<double>& values) {
    if constexpr (kInputs > 0)
      ReadInputPorts(PortIO(device), s[kBaseAddress], kRow.firstInputPort, kInputs / 8, 0, kInputs, values);
  }

  // The outputs' image rebuilt from the host's values with the written one in it, the value kept
  // as the row says, and the ports the row names sent.
  void WriteDO(DeviceRecord* device, const Settings& s, CArray<double>& values, int index, double value) {
    const CByteArray image = WriteOutput(values, kInputs, kOutputs, index, value, kRow.stores);
    const PortIO io(device);
    auto send = [&](int p) {
      const int port = Port(s[kBaseAddress], kRow.firstOutputPort + p * kPortBytes);
      if constexpr (kRow.outputWidth == 16)
        io.OutWord(port, static_cast<uint16_t>(image[2 * p] | image[2 * p + 1] << 8));
      else
        io.OutByte(port, image[p]);
    };
    if (kRow.sends == SentOutputs::AllPorts)
      for (int p = 0; p < kOutputs / kRow.outputWidth; ++p) send(p);
    else
      send((index - kInputs) / kRow.outputWidth);
  }
};

}  // namespace varn
