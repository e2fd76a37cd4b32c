#include "varnhost/core/trap.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "varnhost/core/bus.h"

#if defined(__SANITIZE_ADDRESS__)
#define VARNHOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNHOST_SANITIZED 1
#endif
#endif
#if defined(VARNHOST_SANITIZED)
// The sanitizer runtime's interface (the cross compilers ship no headers for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t), void (*)(const volatile void*));
void __lsan_ignore_object(const void*);
}
#endif

namespace varnhost {

ActiveCall g_call;

namespace {

unsigned g_watchdogSeconds = 0;
uintptr_t g_driverBegin = 0, g_driverEnd = 0;
volatile sig_atomic_t g_lateAlarms = 0;

// After the watchdog ran out outside the driver's code, it looks again this often, and after this
// many looks it ends the process.
constexpr long kRecheckMicros = 20000;
constexpr int kMaxLateAlarms = 100;

// The name of a fault's signal in a message, or nullptr for another signal.
const char* FaultName(int sig) {
  switch (sig) {
    case SIGSEGV: return "segmentation fault (SIGSEGV)";
    case SIGBUS: return "bus error (SIGBUS)";
    case SIGILL: return "illegal instruction (SIGILL)";
    case SIGFPE: return "arithmetic fault (SIGFPE)";
    case SIGABRT: return "abort (SIGABRT)";
    default: return nullptr;
  }
}

// A message put together in a fixed buffer, for where the heap may be in any state: only copies.
class FixedLine {
 public:
  FixedLine& operator<<(const char* text) {
    while (text != nullptr && *text != 0 && used_ < kRoom) line_[used_++] = *text++;
    return *this;
  }
  FixedLine& operator<<(unsigned long number) {
    char digits[24];
    int n = 0;
    do digits[n++] = char('0' + number % 10);
    while ((number /= 10) != 0 && n < 24);
    while (n > 0 && used_ < kRoom) line_[used_++] = digits[--n];
    return *this;
  }
  // To stderr, as one line.
  void Write() {
    line_[used_++] = '\n';
    size_t done = 0;
    while (done < used_) {
      const ssize_t n = write(2, line_ + done, used_ - done);
      if (n <= 0) break;
      done += size_t(n);
    }
  }

 private:
  static constexpr size_t kRoom = 1023;  // and the line's end
  char line_[kRoom + 1];
  size_t used_ = 0;
};

void Alarm(long micros) {
  itimerval t{};
  t.it_value.tv_sec = micros / 1000000;
  t.it_value.tv_usec = micros % 1000000;
  setitimer(ITIMER_REAL, &t, nullptr);
}

[[noreturn]] void End(Stop why) {
  g_call.active = 0;
  g_call.stop = static_cast<sig_atomic_t>(why);
  siglongjmp(g_call.resume, 1);
}

void OnFault(int sig, siginfo_t* info, void* context) {
  if (g_call.active) {
    if ((sig == SIGSEGV || sig == SIGBUS) && g_call.bus != nullptr && EmulateAccess(info, context)) return;
    g_call.signal = sig;
    g_call.pc = ProgramCounter(context);
    End(Stop::Fault);
  }
  // A fault of varnhost itself: die of it as usual.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Still outside the driver's code long after its time: a jump from here could leave the C library
// half way through its work (a heap operation, say), so the process ends instead.
[[noreturn]] void EndStuckProcess() {
  FixedLine line;
  line << "varnhost: " << g_call.name << ": the call did not return within " << (unsigned long)g_watchdogSeconds
       << " s and cannot be stopped where it is (outside the driver's code): varnhost ends";
  line.Write();
  _exit(kStuckCallExitStatus);
}

void OnWatchdog(int, siginfo_t*, void* context) {
  if (!g_call.active) return;
  const uintptr_t pc = ProgramCounter(context);
  if (pc >= g_driverBegin && pc < g_driverEnd) End(Stop::Watchdog);
  if (g_lateAlarms >= kMaxLateAlarms) EndStuckProcess();
  // Somewhere that may hold a lock (the C library's heap, say): end the call at a safe point.
  g_call.expired = 1;
  g_lateAlarms = g_lateAlarms + 1;
  Alarm(kRecheckMicros);
}

}  // namespace

void SetDriverCode(uintptr_t begin, uintptr_t end) {
  g_driverBegin = begin;
  g_driverEnd = end;
}

void InstallTraps(unsigned watchdogSeconds) {
  g_watchdogSeconds = watchdogSeconds;
  struct sigaction sa {};
  sa.sa_sigaction = OnFault;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
    if (!InstallWithFastReturn(sig, OnFault, sa.sa_flags)) sigaction(sig, &sa, nullptr);
  sa.sa_sigaction = OnWatchdog;
  sigaction(SIGALRM, &sa, nullptr);
}

void ArmWatchdog() {
  g_lateAlarms = 0;
  if (g_watchdogSeconds > 0) Alarm(long(g_watchdogSeconds) * 1000000);
}
void DisarmWatchdog() {
  if (g_watchdogSeconds > 0) Alarm(0);
}

void AbortDriverCall(Stop why) { End(why); }

void StopDriverCalls(void* context) {
  g_call.interrupted = 1;
  if (!g_call.active || context == nullptr) return;
  const uintptr_t pc = ProgramCounter(context);
  if (pc >= g_driverBegin && pc < g_driverEnd) End(Stop::Interrupted);
}

double TrappedAccessMicros(int count) {
  Bus bus(Clock::Mode::Virtual);  // a floating bus: no board, every read all ones
  constexpr uint32_t kProbePort = 0x300;
  const int64_t start = MonotonicMicros();
  CallDriver("calibration", bus, [&] {
    for (int i = 0; i < count; ++i) TrappedRead(kProbePort);
    return 0;
  });
  return count > 0 ? double(MonotonicMicros() - start) / count : 0.0;
}

void DamagedDriverFile(const std::string& path) {
  g_call.active = 0;
  FixedLine line;
  line << "varnhost: the driver file is damaged: ";
  if (const char* name = FaultName(g_call.signal))
    line << name;
  else
    line << "signal " << (unsigned long)g_call.signal;
  line << " in the system loader while loading " << path.c_str();
  line.Write();
  _exit(2);
}

#if defined(VARNHOST_SANITIZED)
namespace {

// The blocks allocated during the current driver call and not yet freed, in allocation order
// (a call frees mostly what it allocated last). The hooks run inside the allocator: they do not
// allocate themselves. A call that holds more blocks than the table has the rest not noted.
constexpr size_t kNotedBlocks = 1 << 16;
const volatile void* g_noted[kNotedBlocks];
size_t g_notedCount = 0;
bool g_noting = false;

void OnAllocate(const volatile void* p, size_t) {
  if (!g_noting || p == nullptr) return;
  if (g_notedCount == kNotedBlocks) {
    size_t kept = 0;  // drop the freed slots
    for (size_t i = 0; i < g_notedCount; ++i)
      if (g_noted[i] != nullptr) g_noted[kept++] = g_noted[i];
    g_notedCount = kept;
    if (g_notedCount == kNotedBlocks) return;
  }
  g_noted[g_notedCount++] = p;
}

void OnFree(const volatile void* p) {
  if (!g_noting || p == nullptr) return;
  for (size_t i = g_notedCount; i-- > 0;)
    if (g_noted[i] == p) {
      g_noted[i] = nullptr;
      if (i + 1 == g_notedCount) --g_notedCount;
      return;
    }
}

}  // namespace

void NoteCallAllocations(bool on) {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnAllocate, OnFree) != 0;
  (void)installed;
  g_noting = on;
  g_notedCount = 0;
}

void LeaveCallAllocations() {
  g_noting = false;
  for (size_t i = 0; i < g_notedCount; ++i)
    if (g_noted[i] != nullptr) __lsan_ignore_object(const_cast<const void*>(g_noted[i]));
  g_notedCount = 0;
}

void LeaveAllocation(const void* p) {
  if (p != nullptr) __lsan_ignore_object(p);
}
#else
void NoteCallAllocations(bool) {}
void LeaveCallAllocations() {}
void LeaveAllocation(const void*) {}
#endif

void ThrowEndedCall(const char* name) {
  switch (static_cast<Stop>(g_call.stop)) {
    case Stop::Watchdog:
      throw DriverStopped("the call did not return within " + std::to_string(g_watchdogSeconds) + " s and was stopped");
    case Stop::OutsidePorts: {
      char port[32];
      std::snprintf(port, sizeof port, "port 0x%X", unsigned(g_call.port));
      const std::string width = g_call.width > 8 ? " (" + std::to_string(g_call.width) + "-bit)" : "";
      const auto& granted = g_call.bus->GrantedPorts();
      throw DriverStopped(std::string(port) + width +
                          (granted ? " is outside the granted range " + RangeText(*granted)
                                   : " was reached before any port was granted") +
                          " (" + name + ")");
    }
    case Stop::BusEvents:
      throw DriverStopped("stopped after " + std::to_string(Bus::kMaxEventsPerCall) +
                          " bus events (accesses and waits) in one call");
    case Stop::Interrupted: throw DriverStopped("stopped on a signal");
    default: {
      char at[48];
      std::snprintf(at, sizeof at, " at address %#llx", static_cast<unsigned long long>(g_call.pc));
      const char* fault = FaultName(g_call.signal);
      throw DriverFault(name, (fault != nullptr ? fault : "signal " + std::to_string(g_call.signal)) + at);
    }
  }
}

}  // namespace varnhost

// The operating system's sleep, as the drivers call it: inside a driver call it is a wait on the
// bus's clock (recorded, and instant on the virtual clock); elsewhere the real thing.
extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
  using varnhost::g_call;
  if (g_call.active && g_call.bus != nullptr && request != nullptr) {
    const int64_t ms = int64_t(request->tv_sec) * 1000 + request->tv_nsec / 1000000;
    g_call.bus->Sleep(static_cast<uint32_t>(ms < 0 ? 0 : ms > 0xFFFFFFFF ? 0xFFFFFFFF : ms));
    if (remaining != nullptr) *remaining = timespec{0, 0};
    return 0;
  }
  return clock_nanosleep(CLOCK_REALTIME, 0, request, remaining) == 0 ? 0 : -1;
}
