/*
 * Turns Modbus requests into answers from device processes. GatewayHandler finds the device by
 * unit identifier and answers input-register reads at kStatusBlock and above from StatusRegisters.
 * It gives every other request to AnswerDevice. There DecideWrite sorts the request into a
 * refusal, a write or a read, and reads are answered from the device's latest channel values
 * encoded into one register image.
 */
#include "varnhost/frontends/modbus_gateway.h"

#include <algorithm>
#include <cstring>

#include "varnhost/views/servemap.h"

namespace varnhost::frontends {

std::vector<uint8_t> AnswerDevice(const ModbusRequest& request, runtime::DeviceProcess& device, bool readOnly) {
  const uint8_t function = request.pdu[0];
  if (!device.HasTable()) return ExceptionAnswer(function, kGatewayTargetFailed);
  const WriteDecision decision =
      DecideWrite(request.pdu.data(), request.pdu.size(), device.Kinds(), device.Ranges(), readOnly);
  if (decision.kind == WriteDecision::Kind::Refuse) return ExceptionAnswer(function, uint8_t(decision.exception));
  if (decision.kind == WriteDecision::Kind::Write)
    return device.Write(decision.writes) == runtime::DeviceChannels::WriteResult::Applied
               ? AnswerWrite(request.pdu)
               : ExceptionAnswer(function, kGatewayTargetFailed);
  const runtime::DeviceChannels::Values latest = device.Latest();
  const RegisterImage image = EncodeChannels(latest.values, device.Kinds().size());
  // One image backs both bit tables and both register tables, so a coil and a discrete input at
  // the same address read the same.
  const ModbusTables tables{image.bits, image.bits, image.registers, image.registers};
  std::vector<uint8_t> answer = AnswerRead(request.pdu, tables);
  // Only an answer that is otherwise good turns into 0B on stale values; a bad address or count
  // still gets its own exception.
  if (!IsExceptionAnswer(answer) && !latest.fresh) return ExceptionAnswer(function, kGatewayTargetFailed);
  return answer;
}

std::vector<uint16_t> StatusRegisters(const runtime::DeviceStatus& status, size_t channels, bool fresh) {
  auto high = [](uint32_t v) { return uint16_t(v >> 16); };
  auto low = [](uint32_t v) { return uint16_t(v & 0xFFFF); };
  const uint32_t passes = uint32_t(std::min<uint64_t>(status.passes, UINT32_MAX));
  const uint32_t late = uint32_t(std::min<uint64_t>(status.late, UINT32_MAX));
  // The count is divided by 1000, so 1500 becomes 1.5. The float's bits are then split high word
  // first, as the block lays out; a missing age gives -1.
  const float age = status.age ? float(double(status.age->count()) / 1000.0) : -1.0f;
  uint32_t ageBits;
  std::memcpy(&ageBits, &age, 4);
  return {uint16_t(status.state),
          uint16_t(std::min(status.restarts, 65535u)),
          high(passes),
          low(passes),
          high(ageBits),
          low(ageBits),
          high(late),
          low(late),
          uint16_t(std::min<size_t>(channels, 65535)),
          uint16_t(fresh ? 1 : 0)};
}

ModbusHandler GatewayHandler(const runtime::Runtime& runtime, bool readOnly) {
  // The runtime is captured by reference and must outlive the handler.
  return [&runtime, readOnly](const ModbusRequest& request) -> std::vector<uint8_t> {
    const uint8_t function = request.pdu[0];
    const auto device = runtime.ByUnit(request.unit);
    if (!device) return ExceptionAnswer(function, kGatewayPathUnavailable);
    const uint16_t address = request.pdu.size() >= 3 ? ModbusWord(&request.pdu[1]) : 0;
    if (function == kReadInputRegisters && address >= kStatusBlock) {
      const size_t channels = device->HasTable() ? device->Kinds().size() : 0;
      const std::vector<uint16_t> status = StatusRegisters(device->Status(), channels, device->Latest().fresh);
      // The read as one of the block alone, its address counted from the block's start.
      std::vector<uint8_t> pdu(request.pdu.begin(), request.pdu.end());
      // Example: a read of 2 registers at 60002 becomes one at offset 2, the two words of passes.
      // A read of 3 at 60008 runs past the block's 10 registers and gets the illegal-data-address
      // exception from AnswerRead.
      const uint16_t offset = uint16_t(address - kStatusBlock);
      pdu[1] = uint8_t(offset >> 8);
      pdu[2] = uint8_t(offset & 0xFF);
      const ModbusTables tables{{}, {}, {}, status};
      return AnswerRead(pdu, tables);
    }
    return AnswerDevice(request, *device, readOnly);
  };
}

}  // namespace varnhost::frontends
