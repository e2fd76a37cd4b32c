// varnhost run --hardware: the real ports of an x86 target, opened only as far as the board's
// register map reaches from its base address, never over the PC's own devices unless asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace varnhost {

// Ports first to last, both included.
struct PortRange {
  uint32_t first = 0, last = 0;
};
std::string RangeText(const PortRange& range);  // "0x38-0x44"

struct HardwareError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "FIRST-LAST", each number decimal or hexadecimal with 0x, within 0-0xFFFF.
PortRange ParsePortRange(const std::string& text);

// The board a shipped file belongs to (by its file name) and the ports its register map spans.
struct BoardSpan {
  std::string board;
  uint32_t ports;
};
std::optional<BoardSpan> BoardSpanOfFile(const std::string& path);
BoardSpan RequireBoardSpan(const std::string& path);  // refuses a file of no board

// The board's range: its base address from the base address property among the texts the host
// sets (names and texts in UTF-8), its span from the file name.
PortRange BoardRange(const std::string& path, const std::vector<std::string>& names,
                     const std::vector<std::string>& texts);

// The PC's own devices that a range reaches, each as "name (0x..-0x..)".
std::vector<std::string> SystemDevicesIn(const PortRange& range);

// Refuses a range over the PC's own devices unless that is meant.
void CheckSystemPorts(const PortRange& range, bool allowSystemPorts);

// Refuses, before any driver call, a process that may not take port permission.
void CheckPortPrivilege();

// Everything refused about a request for real ports before the driver is loaded: a range over the
// PC's own devices not meant, a file of no board (without --ports), a process without privilege.
void CheckHardwareRequest(const std::string& path, const std::optional<PortRange>& ports, bool allowSystemPorts);

// I/O permission for the range alone; a range over the PC's own devices only when allowed.
void GrantPorts(const PortRange& range, bool allowSystemPorts);

}  // namespace varnhost
