// The trap behind a driver's bus accesses, and the containment of its crashes.
//
// An x86 driver's port instructions fault in a process without I/O permission; the fault handler
// decodes the instruction, lets the bus answer or record it, and resumes behind it. Under qemu-arm,
// the ARM build of varnhost does the same for the loads and stores that memory-mapped drivers make
// at port-number addresses. Any other fault during a driver call ends that call: the caller gets a
// DriverFault naming the call, and varnhost reports it instead of dying silently. A call that runs
// too long or floods the bus is stopped, and the caller gets a DriverStopped saying so.
//
// The fault handler does the bus work itself (decoding, the simulated board, recording the event):
// the fault is synchronous, at an IN or OUT (or a load or store) in driver code, which holds no lock
// of the C library or of varnhost, so that work is as safe there as in a plain call. What arrives
// asynchronously keeps to what is safe at any instruction. The watchdog's alarm jumps only out of
// the driver's own code; elsewhere (inside the C library, say) it marks the call expired, and the
// call ends at its next bus access or wait, or at a later alarm that finds it in the driver. A call
// still outside the driver's code two seconds later cannot be ended safely: the process then ends,
// with one line on stderr and kStuckCallExitStatus. A stop asked for by a signal handler
// (g_call.interrupted) ends the call at its next bus access or wait in the same way.
#pragma once

#include <setjmp.h>
#include <signal.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace varnhost {

class Bus;

// How long a driver call may take before the watchdog stops it.
constexpr unsigned kWatchdogSeconds = 60;
// The exit status of a process whose call could not be stopped where it was (see above).
constexpr int kStuckCallExitStatus = 3;

struct DriverFault : std::runtime_error {
  DriverFault(const std::string& call, const std::string& what)
      : std::runtime_error("driver crashed during " + call + ": " + what), callName(call) {}
  std::string callName;
};

// A call that did not fault but was ended: no return in time, or too many bus events.
struct DriverStopped : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Why a driver call ended before it returned.
enum class Stop : int { None, Fault, Watchdog, BusEvents, OutsidePorts, Interrupted };

// The driver call in progress; the trap handlers and the sleep interposer act only inside one.
struct ActiveCall {
  const char* name = nullptr;
  Bus* bus = nullptr;
  volatile sig_atomic_t active = 0;
  volatile sig_atomic_t expired = 0;      // the watchdog ran out while the call was outside driver code
  volatile sig_atomic_t interrupted = 0;  // a stop was asked for: this call and the next ones end early
  sigjmp_buf resume;
  volatile sig_atomic_t stop = 0;  // a Stop
  volatile sig_atomic_t signal = 0;
  volatile uintptr_t pc = 0;
  volatile uint32_t port = 0;  // a real port outside the granted range, and its access width
  volatile int width = 0;
};
extern ActiveCall g_call;

// The driver's own code, where the watchdog may end a call at once.
void SetDriverCode(uintptr_t begin, uintptr_t end);

// Installs the fault handlers once; seconds > 0 also arms a watchdog per driver call.
void InstallTraps(unsigned watchdogSeconds);
void ArmWatchdog();
void DisarmWatchdog();

// Ends the driver call in progress (from inside the bus, where the call reached a safe point).
[[noreturn]] void AbortDriverCall(Stop why);
// For a signal handler (SA_SIGINFO) that asks the driver calls to stop: the call in progress ends
// at once when the signal found it in the driver's own code, else at its next bus access or wait;
// later calls end at their first, until g_call.interrupted is cleared.
void StopDriverCalls(void* context);

// At a safe point of a driver call (a bus access or wait): ends it when its time ran out or a stop
// was asked for.
inline void EndCallIfDue() {
  if (!g_call.active) return;
  if (g_call.expired) AbortDriverCall(Stop::Watchdog);
  if (g_call.interrupted) AbortDriverCall(Stop::Interrupted);
}

// The message of a call that ended early, built after the jump.
[[noreturn]] void ThrowEndedCall(const char* name);

// Platform part: decode and carry out the faulting access, or return false when it is not one; the
// program counter of a signal's context.
bool EmulateAccess(void* signalInfo, void* context);
uintptr_t ProgramCounter(void* context);
// Installs a handler whose return costs less than the C library's where the platform has such a
// way (32-bit x86); false where it has none, and the caller uses sigaction.
bool InstallWithFastReturn(int sig, void (*handler)(int, siginfo_t*, void*), int flags);

// One read of the given port from varnhost's own code, in the driver's manner (a port instruction,
// or a load at the port's address); it reaches the bus only through the trap.
void TrappedRead(uint32_t port);

// What catching one bus access costs this process at this moment: `count` trapped reads of a
// floating bus, in microseconds per read. Catching an access is varnhost's cost, not the driver's:
// on the target a bus access is one bus cycle.
double TrappedAccessMicros(int count);

// Runs the system loader on a driver file with the fault handlers in place. A fault there means the
// file is damaged; the loader's own state (and the heap's) is then lost, so varnhost says so in one
// line, written from a fixed buffer, and ends.
[[noreturn]] void DamagedDriverFile(const std::string& path);
template <class Load>
void LoadGuarded(const std::string& path, Load load) {
  InstallTraps(0);
  g_call.name = "loading";
  g_call.bus = nullptr;
  if (sigsetjmp(g_call.resume, 1) != 0) DamagedDriverFile(path);
  g_call.active = 1;
  load();
  g_call.active = 0;
}

// Memory a driver call was building when it was ended cannot be released: its frees never run.
// Sanitized builds note what a driver call allocates and, when the call is ended, leave what it
// still holds out of their leak report (nothing happens in other builds). The same for what a
// driver that faulted keeps in the device record: it is not called again to release it.
void NoteCallAllocations(bool on);
void LeaveCallAllocations();
void LeaveAllocation(const void* p);

// Runs one driver call with the trap active on the bus. The call must not throw.
template <class Call>
auto CallDriver(const char* name, Bus& bus, Call call) -> decltype(call()) {
  g_call.name = name;
  g_call.bus = &bus;
  g_call.stop = static_cast<sig_atomic_t>(Stop::None);
  g_call.expired = 0;
  if (sigsetjmp(g_call.resume, 1) != 0) {
    g_call.active = 0;
    DisarmWatchdog();
    LeaveCallAllocations();
    ThrowEndedCall(name);
  }
  NoteCallAllocations(true);
  ArmWatchdog();
  g_call.active = 1;
  auto result = call();
  g_call.active = 0;
  DisarmWatchdog();
  NoteCallAllocations(false);
  return result;
}

}  // namespace varnhost
