// The port-I/O layer every board reaches its registers through: the back ends a build is made with
// (the processor's port instructions, memory-mapped access, constant stubs), the port-number checks
// of debug builds, and Port(), the one place where a board's base address and a register offset
// become a port number.
#pragma once

#include <cstdint>
#include <type_traits>

#include "framework/platform.h"

namespace varn {

// A register of a board at base + offset. The base is a signed 32-bit setting that the host may
// have stored with any value; the sum is taken modulo 2^32, so it is defined for every base, and
// PortIO then uses its low 16 bits as the I/O port number.
constexpr int Port(int32_t base, int offset) {
  return static_cast<int32_t>(static_cast<uint32_t>(base) + static_cast<uint32_t>(offset));
}

// ---------------------------------------------------------------------------------------------
// Back ends. Every operation is one bus access (or, under a stub, none), in program order, with no
// delay of its own. The back end is fixed when a build is made.
namespace ports {

#if defined(__x86_64__) || defined(__i386__)
// The processor's port instructions, one instruction per access, inlined.
struct PortInstructions {
  static inline __attribute__((always_inline)) uint8_t InByte(uint16_t port) {
    uint8_t v;
    __asm__ volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
    return v;
  }
  static inline __attribute__((always_inline)) uint16_t InWord(uint16_t port) {
    uint16_t v;
    __asm__ volatile("inw %w1, %w0" : "=a"(v) : "Nd"(port));
    return v;
  }
  static inline __attribute__((always_inline)) uint32_t InDword(uint16_t port) {
    uint32_t v;
    __asm__ volatile("inl %w1, %0" : "=a"(v) : "Nd"(port));
    return v;
  }
  static inline __attribute__((always_inline)) void OutByte(uint16_t port, uint8_t v) {
    __asm__ volatile("outb %b0, %w1" : : "a"(v), "Nd"(port));
  }
  static inline __attribute__((always_inline)) void OutWord(uint16_t port, uint16_t v) {
    __asm__ volatile("outw %w0, %w1" : : "a"(v), "Nd"(port));
  }
  static inline __attribute__((always_inline)) void OutDword(uint16_t port, uint32_t v) {
    __asm__ volatile("outl %0, %w1" : : "a"(v), "Nd"(port));
  }
};

// Byte accesses made with the 16-bit port instructions: a read keeps the low byte of the word read,
// a write sends the byte zero-extended (the following port receives 0).
struct WordWidePortInstructions : PortInstructions {
  static inline __attribute__((always_inline)) uint8_t InByte(uint16_t port) {
    return static_cast<uint8_t>(PortInstructions::InWord(port));
  }
  static inline __attribute__((always_inline)) void OutByte(uint16_t port, uint8_t v) {
    PortInstructions::OutWord(port, v);
  }
};
#endif

// A stub that reads a constant and writes nothing: no board behind the ports.
template <uint32_t Constant>
struct ConstantStub {
  static uint8_t InByte(uint16_t) { return static_cast<uint8_t>(Constant); }
  static uint16_t InWord(uint16_t) { return static_cast<uint16_t>(Constant); }
  static uint32_t InDword(uint16_t) { return Constant; }
  static void OutByte(uint16_t, uint8_t) {}
  static void OutWord(uint16_t, uint16_t) {}
  static void OutDword(uint16_t, uint32_t) {}
};
using AllOnesStub = ConstantStub<0xFFFFFFFFu>;
using ZeroStub = ConstantStub<0u>;

// Loads and stores of the access width at the memory address equal to the port number.
struct MemoryMapped {
  template <class T>
  static inline __attribute__((always_inline)) volatile T* At(uint16_t port) {
    uintptr_t address = port;
    __asm__("" : "+r"(address));  // an address, not an object the compiler could reason about
    return reinterpret_cast<volatile T*>(address);
  }
  static inline __attribute__((always_inline)) uint8_t InByte(uint16_t port) { return *At<uint8_t>(port); }
  static inline __attribute__((always_inline)) uint16_t InWord(uint16_t port) { return *At<uint16_t>(port); }
  static inline __attribute__((always_inline)) uint32_t InDword(uint16_t port) { return *At<uint32_t>(port); }
  static inline __attribute__((always_inline)) void OutByte(uint16_t port, uint8_t v) { *At<uint8_t>(port) = v; }
  static inline __attribute__((always_inline)) void OutWord(uint16_t port, uint16_t v) { *At<uint16_t>(port) = v; }
  static inline __attribute__((always_inline)) void OutDword(uint16_t port, uint32_t v) { *At<uint32_t>(port) = v; }
};

#if defined(VARN_FUZZ_BUILD)
// The fuzzing build's bus: the harness answers every read from its input and takes every write.
extern "C" uint32_t VarnFuzzPortRead(uint16_t port, int width);
extern "C" void VarnFuzzPortWrite(uint16_t port, int width, uint32_t value);
struct FuzzedBus {
  static uint8_t InByte(uint16_t port) { return static_cast<uint8_t>(VarnFuzzPortRead(port, 8)); }
  static uint16_t InWord(uint16_t port) { return static_cast<uint16_t>(VarnFuzzPortRead(port, 16)); }
  static uint32_t InDword(uint16_t port) { return VarnFuzzPortRead(port, 32); }
  static void OutByte(uint16_t port, uint8_t v) { VarnFuzzPortWrite(port, 8, v); }
  static void OutWord(uint16_t port, uint16_t v) { VarnFuzzPortWrite(port, 16, v); }
  static void OutDword(uint16_t port, uint32_t v) { VarnFuzzPortWrite(port, 32, v); }
};
#endif

// Reads from one back end, writes through another (configuration builds that drive real ports
// but read no board).
template <class Reads, class Writes>
struct Split {
  static uint8_t InByte(uint16_t port) { return Reads::InByte(port); }
  static uint16_t InWord(uint16_t port) { return Reads::InWord(port); }
  static uint32_t InDword(uint16_t port) { return Reads::InDword(port); }
  static void OutByte(uint16_t port, uint8_t v) { Writes::OutByte(port, v); }
  static void OutWord(uint16_t port, uint16_t v) { Writes::OutWord(port, v); }
  static void OutDword(uint16_t port, uint32_t v) { Writes::OutDword(port, v); }
};

// Port-number checks of the debug builds: a report naming the file and line of the access, then
// the access. The hand-coded core's word and double-word writes also refuse port 0; the
// table-driven core's (VARN_TABLE_DRIVEN_CORE, which its build defines) refuse negative ports only,
// as every read does.
#ifndef VARN_TABLE_DRIVEN_CORE
#define VARN_TABLE_DRIVEN_CORE 0
#endif
struct NoChecks {
  static constexpr bool kEnabled = false;
  static constexpr bool kWideWritesRejectZero = false;
};
struct DebugChecks {
  static constexpr bool kEnabled = true;
  static constexpr bool kWideWritesRejectZero = !VARN_TABLE_DRIVEN_CORE;
};

}  // namespace ports

struct DeviceRecord;

template <class BackEnd, class Checks = ports::NoChecks>
class BasicPortIO {
 public:
  // Bound to the device of the current call; no operation uses the binding.
  explicit BasicPortIO(DeviceRecord* device) : device_(device) {}

  // Each operation takes the file and line it is called from, for the checks' reports.
  uint8_t InByte(int port, const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    Check(port < 0, "port number below 0", file, line);
    return BackEnd::InByte(static_cast<uint16_t>(port));
  }
  uint16_t InWord(int port, const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    Check(port < 0, "port number below 0", file, line);
    return BackEnd::InWord(static_cast<uint16_t>(port));
  }
  uint32_t InDword(int port, const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    Check(port < 0, "port number below 0", file, line);
    return BackEnd::InDword(static_cast<uint16_t>(port));
  }
  void OutByte(int port, uint8_t value, const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    Check(port < 0, "port number below 0", file, line);
    BackEnd::OutByte(static_cast<uint16_t>(port), value);
  }
  void OutWord(int port, uint16_t value, const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    CheckWide(port, file, line);
    BackEnd::OutWord(static_cast<uint16_t>(port), value);
  }
  void OutDword(int port, uint32_t value, const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    CheckWide(port, file, line);
    BackEnd::OutDword(static_cast<uint16_t>(port), value);
  }

 private:
  static void Check(bool failed, const char* what, const char* file, int line) {
    if (Checks::kEnabled && failed) ReportAssertion(file, line, what);
  }
  static void CheckWide(int port, const char* file, int line) {
    if (Checks::kWideWritesRejectZero)
      Check(port <= 0, "port number not above 0", file, line);
    else
      Check(port < 0, "port number below 0", file, line);
  }

  [[maybe_unused]] DeviceRecord* device_;
};

#if defined(VARN_PORT_BACKEND)
// The port-I/O layer of a driver build: the back end it is made with and, where the build asks for
// them, the port-number checks.
using PortIO =
    BasicPortIO<VARN_PORT_BACKEND, std::conditional_t<VARN_PORT_CHECKS != 0, ports::DebugChecks, ports::NoChecks>>;
#endif

}  // namespace varn
