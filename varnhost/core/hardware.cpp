/*
 * Decides which I/O ports a run with --hardware may reach, and opens them. The range comes either
 * from --ports text through ParsePortRange, or from BoardRange: the board's span, looked up in
 * kBoardFiles by file name, starting at the base address the driver's properties hold. Before the
 * driver loads, CheckHardwareRequest refuses unknown boards, ranges over the PC's fixed devices
 * (unless allowed) and processes without CAP_SYS_RAWIO. GrantPorts repeats the device check and
 * calls ioperm for that range alone.
 */
#include "varnhost/core/hardware.h"

#include "varnhost/core/boardfiles.h"
#if defined(__x86_64__) || defined(__i386__)
#include <linux/capability.h>
#include <sys/io.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/text.h"

namespace varnhost {
namespace {

struct SystemDevice {
  PortRange ports;
  const char* name;
};
// The devices every PC has at fixed ports: a driver set to a wrong base would reprogram them.
constexpr SystemDevice kSystemDevices[] = {
    {{0x00, 0x1F}, "the DMA controller"},        {{0x20, 0x21}, "the interrupt controller"},
    {{0x40, 0x43}, "the system timer (8254)"},   {{0x48, 0x4B}, "the second system timer"},
    {{0x60, 0x64}, "the keyboard controller"},   {{0x70, 0x71}, "the real-time clock"},
    {{0x80, 0x9F}, "the DMA page registers"},    {{0xA0, 0xA1}, "the second interrupt controller"},
    {{0xC0, 0xDF}, "the second DMA controller"}, {{0xCF8, 0xCFF}, "the PCI configuration ports"},
};

// Upper-case hex with a 0x prefix, e.g. 1016 gives "0x3F8".
std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

std::optional<uint32_t> PortNumber(const std::string& text) {
  // "0x" alone is not hex (size 2), so its digits "0x" fail the decimal check and it is refused.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // At most six digits keeps stoul far inside unsigned long, so the 0xFFFF test below sees the
  // true value.
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  for (char c : digits)
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
      return std::nullopt;
  // Every digit was checked above, so stoul cannot throw here.
  const unsigned long value = std::stoul(digits, nullptr, hex ? 16 : 10);
  if (value > 0xFFFF) return std::nullopt;
  return uint32_t(value);
}

std::string FileName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string RangeText(const PortRange& range) { return Hex(range.first) + "-" + Hex(range.last); }

PortRange ParsePortRange(const std::string& text) {
  // Without a dash the whole text becomes the first number and last stays empty, so "0x300" is
  // refused; "0x300-0x30F" gives 0x300 and 0x30F.
  const auto dash = text.find('-');
  const auto first = PortNumber(text.substr(0, dash));
  const auto last = dash == std::string::npos ? std::nullopt : PortNumber(text.substr(dash + 1));
  if (!first || !last || *last < *first)
    throw HardwareError(
        "--ports expects FIRST-LAST, two port numbers from 0 to 0xFFFF, the first not above the "
        "last (e.g. 0x300-0x30F), got \"" +
        text + "\"");
  return {*first, *last};
}

std::optional<BoardSpan> BoardSpanOfFile(const std::string& path) {
  const std::string name = FileName(path);
  // Only the last path component is compared, and only as an exact match.
  for (const BoardFile& f : kBoardFiles)
    if (name == f.file) return BoardSpan{f.board, f.ports};
  return std::nullopt;
}

BoardSpan RequireBoardSpan(const std::string& path) {
  const auto span = BoardSpanOfFile(path);
  if (!span)
    throw HardwareError(FileName(path) +
                        " is no board's file that varnhost knows, so the ports it may reach are unknown: give "
                        "them with --ports FIRST-LAST");
  return *span;
}

PortRange BoardRange(const std::string& path, const std::vector<std::string>& names,
                     const std::vector<std::string>& texts) {
  // RequireBoardSpan throws for a file of no board, so span always holds a value below.
  const std::optional<BoardSpan> span = RequireBoardSpan(path);
  for (size_t i = 0; i < names.size() && i < texts.size(); ++i) {
    // Only a name containing 基地址 counts as the base address property, and the first such one
    // decides; a name that also contains 十进制 is read as decimal, any other as hex.
    if (names[i].find("基地址") == std::string::npos) continue;
    const bool decimal = names[i].find("十进制") != std::string::npos;
    const auto base =
        varn::ScanInt<char>(texts[i].c_str(), decimal ? varn::NumberFormat::Decimal : varn::NumberFormat::Hex);
    // The sum is taken in 64 bits so it cannot wrap: base 0x300 with 16 ports gives 0x300-0x30F,
    // while base 0xFFF8 with 16 ports reaches 0x10007 and is refused.
    if (!base || *base < 0 || uint64_t(*base) + span->ports - 1 > 0xFFFF)
      throw HardwareError("the base address \"" + texts[i] + "\" (" + names[i] + ") is no port from which the " +
                          span->board + " board's " + std::to_string(span->ports) +
                          " ports fit below 0x10000; set it with --set or give --ports FIRST-LAST");
    return {uint32_t(*base), uint32_t(*base) + span->ports - 1};
  }
  throw HardwareError(
      "the driver shows no base address property, so the ports it may reach are unknown: give "
      "them with --ports FIRST-LAST");
}

std::vector<std::string> SystemDevicesIn(const PortRange& range) {
  std::vector<std::string> devices;
  for (const SystemDevice& d : kSystemDevices)
    if (range.first <= d.ports.last && d.ports.first <= range.last)
      devices.push_back(std::string(d.name) + " (" + RangeText(d.ports) + ")");
  return devices;
}

void CheckPortPrivilege() {
#if defined(__x86_64__) || defined(__i386__)
  // Pid 0 asks for the calling process; version 3 fills two 32-bit words of capability sets.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // A failed capget counts as no privilege.
  const bool rawIo = syscall(SYS_capget, &header, data) == 0 &&
                     (data[CAP_TO_INDEX(CAP_SYS_RAWIO)].effective & CAP_TO_MASK(CAP_SYS_RAWIO)) != 0;
  if (!rawIo)
    throw HardwareError("no permission for the real ports: --hardware needs root (CAP_SYS_RAWIO) on the target");
#else
  // Builds for other machines refuse every hardware request.
  throw HardwareError("--hardware is available for x86 drivers on an x86 target only");
#endif
}

void CheckSystemPorts(const PortRange& range, bool allowSystemPorts) {
  const auto devices = SystemDevicesIn(range);
  if (!devices.empty() && !allowSystemPorts) {
    std::string list;
    for (const auto& d : devices) list += (list.empty() ? "" : ", ") + d;
    throw HardwareError("the ports " + RangeText(range) + " reach " + list +
                        "; check the base address, or give --allow-system-ports if that is meant");
  }
}

void GrantPorts(const PortRange& range, bool allowSystemPorts) {
  // The device check is repeated so that GrantPorts refuses an unmeant range even when called on
  // its own.
  CheckSystemPorts(range, allowSystemPorts);
#if defined(__x86_64__) || defined(__i386__)
  // The count includes both ends: 0x300-0x30F asks for 16 ports.
  if (ioperm(range.first, range.last - range.first + 1, 1) != 0) {
    // errno is saved before building the message, because later calls may overwrite it.
    const int error = errno;
    throw HardwareError("no permission for the ports " + RangeText(range) + " (" + std::strerror(error) + "): " +
                        (error == ENOSYS ? "this kernel grants no port permission"
                                         : "--hardware needs root (CAP_SYS_RAWIO) on the target"));
  }
#else
  throw HardwareError("--hardware is available for x86 drivers on an x86 target only");
#endif
}

void CheckHardwareRequest(const std::string& path, const std::optional<PortRange>& ports, bool allowSystemPorts) {
  // With --ports the range is checked now; without, only that the file names a known board, since
  // the base address is known only once the properties are set.
  if (ports)
    CheckSystemPorts(*ports, allowSystemPorts);
  else
    RequireBoardSpan(path);
  CheckPortPrivilege();
}

}  // namespace varnhost
