// x86-64 and 32-bit x86: the port instructions IN and OUT, byte, word and double word, port in DX or
// immediate.
#include <signal.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

#include "varnhost/core/bus.h"
#include "varnhost/core/trap.h"

namespace varnhost {
namespace {
#if defined(__x86_64__)
constexpr int kIp = REG_RIP, kAx = REG_RAX, kDx = REG_RDX;
#else
constexpr int kIp = REG_EIP, kAx = REG_EAX, kDx = REG_EDX;
#endif
using Register = std::make_unsigned_t<greg_t>;
}  // namespace

bool EmulateAccess(void* signalInfo, void* context) {
  const auto* info = static_cast<siginfo_t*>(signalInfo);
  // Port instructions without I/O permission raise a general protection fault, reported as a
  // SIGSEGV from the kernel itself; a page fault has its own codes and is no port access.
  if (info->si_code != SI_KERNEL) return false;
  greg_t* regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const auto* ip = reinterpret_cast<const uint8_t*>(regs[kIp]);
  int length = 0;
  bool operandSize16 = false;
  while (ip[length] == 0x66) {
    operandSize16 = true;
    ++length;
  }
  const uint8_t opcode = ip[length++];
  const bool immediatePort = opcode >= 0xE4 && opcode <= 0xE7;
  if (!immediatePort && !(opcode >= 0xEC && opcode <= 0xEF)) return false;
  const bool isIn = (opcode & 0x02) == 0;
  const int width = (opcode & 0x01) == 0 ? 8 : operandSize16 ? 16 : 32;
  const uint32_t port = immediatePort ? ip[length++] : static_cast<uint16_t>(regs[kDx]);
  auto& ax = reinterpret_cast<Register&>(regs[kAx]);
  if (isIn) {
    const uint32_t value = g_call.bus->Read(Via::Io, width, port);
    if (width == 8)
      ax = (ax & ~Register(0xFF)) | value;
    else if (width == 16)
      ax = (ax & ~Register(0xFFFF)) | value;
    else
      ax = value;  // the whole EAX; on x86-64 a 32-bit destination clears the upper half of RAX
  } else {
    const uint32_t mask = width == 8 ? 0xFFu : width == 16 ? 0xFFFFu : 0xFFFFFFFFu;
    g_call.bus->Write(Via::Io, width, port, static_cast<uint32_t>(ax) & mask);
  }
  regs[kIp] += length;
  return true;
}

void TrappedRead(uint32_t port) {
  uint8_t value;
  asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(static_cast<uint16_t>(port)));
}

#if defined(__i386__)
// A 32-bit handler returns through a restorer that makes the rt_sigreturn system call. The C
// library's restorer enters the kernel by the software interrupt INT 0x80, which under some
// hypervisors costs ten times the whole trap (13 us a port access instead of 1.8 us on the machine
// this was measured on). This one enters by the vDSO's fast entry (SYSENTER or SYSCALL), as the C
// library's other system calls do. The kernel finds the signal frame 4 bytes below the stack
// pointer at entry; the entry code pushes a return address and three registers (16 bytes), so the
// stack pointer first moves up by 16, over the frame's signal number and pointers, which the
// return does not read. The kernel restores every register from the frame and returns by IRET.
extern "C" {
uintptr_t varnhost_vsyscall = 0;
void varnhost_sigreturn();
}
asm(R"(
  .text
  .globl varnhost_sigreturn
  .type varnhost_sigreturn, @function
varnhost_sigreturn:
  addl $16, %esp
  call 1f
1:
  popl %ecx
  addl $_GLOBAL_OFFSET_TABLE_ + (. - 1b), %ecx
  movl varnhost_vsyscall@GOTOFF(%ecx), %ecx
  movl $173, %eax
  call *%ecx
  hlt
  .size varnhost_sigreturn, . - varnhost_sigreturn
)");
static_assert(SYS_rt_sigreturn == 173);
constexpr unsigned long kSaRestorer = 0x04000000;  // the kernel's flag; the C library hides it

bool InstallWithFastReturn(int sig, void (*handler)(int, siginfo_t*, void*), int flags) {
  if (varnhost_vsyscall == 0) varnhost_vsyscall = getauxval(AT_SYSINFO);
  if (varnhost_vsyscall == 0) return false;
  // The kernel's own layout of the action (the C library's sigaction puts in its own restorer).
  struct {
    void (*handler)(int, siginfo_t*, void*);
    unsigned long flags;
    void (*restorer)();
    uint32_t mask[2];
  } action{handler, static_cast<unsigned long>(flags) | kSaRestorer, varnhost_sigreturn, {0, 0}};
  return syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof action.mask) == 0;
}
#else
bool InstallWithFastReturn(int, void (*)(int, siginfo_t*, void*), int) { return false; }
#endif

uintptr_t ProgramCounter(void* context) {
  return static_cast<uintptr_t>(static_cast<Register>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[kIp]));
}

}  // namespace varnhost
