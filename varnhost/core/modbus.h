// The Modbus application protocol's codes as varnhost serves them, and its 16-bit words, high byte
// first in a frame: one place for the listener, the gateway and the register map.
#pragma once

#include <cstdint>

namespace varnhost {

enum ModbusFunction : uint8_t {
  kReadCoils = 0x01,
  kReadDiscreteInputs = 0x02,
  kReadHoldingRegisters = 0x03,
  kReadInputRegisters = 0x04,
  kWriteCoil = 0x05,
  kWriteRegister = 0x06,
  kWriteCoils = 0x0F,
  kWriteRegisters = 0x10,
  kMaskWriteRegister = 0x16,
  kReadWriteRegisters = 0x17,
};

enum ModbusException : uint8_t {
  kIllegalFunction = 0x01,
  kIllegalDataAddress = 0x02,
  kIllegalDataValue = 0x03,
  kGatewayPathUnavailable = 0x0A,  // no device answers as this unit
  kGatewayTargetFailed = 0x0B,     // its device is not running, or its values are overdue
};

constexpr uint16_t ModbusWord(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace varnhost
