#include "varnhost/core/otherbuild.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace varnhost {
namespace {

std::string SelfDirectory() {
  const std::string self = SelfPath();
  return self.empty() ? "." : self.substr(0, self.rfind('/'));
}

std::string Setting(const char* variable, const std::string& otherwise) {
  const char* value = getenv(variable);
  return value != nullptr ? value : otherwise;
}

}  // namespace

std::optional<Machine> OtherMachine(const std::string& driverPath) {
  try {
    const Machine machine = ReadElf(driverPath).machine;
    if (machine != kSelfMachine && (machine == Machine::Arm || machine == Machine::X86)) return machine;
  } catch (const ElfError&) {
  }
  return std::nullopt;  // this build serves it, or its loader reports what is wrong with it
}

const char* MachineWords(Machine machine) { return machine == Machine::Arm ? "ARM" : "32-bit x86"; }

std::string SelfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n <= 0 ? std::string() : std::string(path, size_t(n));
}

// The ARM build under user-mode emulation with the ARM libraries; the 32-bit x86 build natively,
// through the loader of Debian's i686 cross libraries where they are installed (else the system's
// own, on a target that has them).
std::vector<std::string> OtherBuildCommand(Machine machine, std::string& program) {
  if (machine == Machine::Arm) {
    program = Setting("VARNHOST_ARM", SelfDirectory() + "/varnhost_ARMV4");
    return {Setting("VARNHOST_QEMU", "qemu-arm"), "-L", Setting("VARNHOST_ARM_SYSROOT", "/usr/arm-linux-gnueabi"),
            program};
  }
  program = Setting("VARNHOST_I386", SelfDirectory() + "/varnhost_i386");
  const std::string sysroot = Setting("VARNHOST_I386_SYSROOT", "/usr/i686-linux-gnu");
  const std::string loader = sysroot + "/lib/ld-linux.so.2";
  if (access(loader.c_str(), X_OK) == 0) return {loader, "--library-path", sysroot + "/lib", program};
  return {program};
}

int RunOtherBuild(Machine machine, int argc, char** argv, const std::string* standardInput) {
  const char* what = MachineWords(machine);
  std::string program;
  std::vector<std::string> args = OtherBuildCommand(machine, program);
  if (access(program.c_str(), X_OK) != 0) {
    std::cerr << "varnhost: the " << what << " build of varnhost is missing (" << program << ")\n";
    return 2;
  }
  const std::string launcher = args[0];
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  if (standardInput != nullptr && pipe(pipeFds) != 0) {
    std::cerr << "varnhost: cannot create a pipe\n";
    return 2;
  }
  std::cout.flush();
  const pid_t child = fork();
  if (child < 0) {
    std::cerr << "varnhost: cannot start the " << what << " build of varnhost: " << std::strerror(errno) << "\n";
    if (standardInput != nullptr) {
      close(pipeFds[0]);
      close(pipeFds[1]);
    }
    return 2;
  }
  if (child == 0) {
    if (standardInput != nullptr) {
      dup2(pipeFds[0], 0);
      close(pipeFds[0]);
      close(pipeFds[1]);
    }
    execvp(launcher.c_str(), cargs.data());
    std::cerr << "varnhost: cannot run " << launcher << " for a " << what << " driver"
              << (machine == Machine::Arm ? " (install qemu-user)" : "") << "\n";
    _exit(2);
  }
  if (standardInput != nullptr) {
    close(pipeFds[0]);
    // A build that ends before it has read the script (it could not be started) closes the pipe:
    // the rest is not written, and its exit status says why.
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < standardInput->size()) {
      const ssize_t n = write(pipeFds[1], standardInput->data() + done, standardInput->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    close(pipeFds[1]);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::cerr << "varnhost: the " << what << " build of varnhost ended on signal " << WTERMSIG(status) << "\n";
  return 1;
}

}  // namespace varnhost
