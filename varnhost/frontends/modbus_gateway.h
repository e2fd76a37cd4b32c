// Answering Modbus requests from devices: one device's channels in serve's register map, and the
// gateway of a runtime, where the unit identifier picks the device and each unit carries a status
// block of its device at input registers kStatusBlock and on:
//   +0 state (0 starting, 1 running, 2 restarting, 3 failed)   +1 restarts (at most 65535)
//   +2 passes (32 bits, high word first)                        +4 seconds since the last good pass
//   (an IEEE 754 single, high word first; -1 before the first)  +6 late passes (32 bits)
//   +8 channels                                                  +9 1 while its values are fresh
#pragma once

#include <cstdint>
#include <vector>

#include "varnhost/frontends/modbus_server.h"
#include "varnhost/runtime/device_process.h"
#include "varnhost/runtime/runtime.h"

namespace varnhost::frontends {

constexpr uint16_t kStatusBlock = 60000, kStatusBlockSize = 10;

// A request to one device: reads from its last pass while fresh, writes acknowledged once it applied
// them; exception 0B while it is not running or its values are overdue.
std::vector<uint8_t> AnswerDevice(const ModbusRequest& request, runtime::DeviceProcess& device, bool readOnly);

// The status block's registers for a device.
std::vector<uint16_t> StatusRegisters(const runtime::DeviceStatus& status, size_t channels, bool fresh);

// The gateway: exception 0A for a unit no device has, the status block, else the unit's device.
ModbusHandler GatewayHandler(const runtime::Runtime& runtime, bool readOnly = false);

}  // namespace varnhost::frontends
