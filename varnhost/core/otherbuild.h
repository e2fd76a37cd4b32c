// A driver built for another machine than this varnhost's runs in varnhost's build for that
// machine: the ARM build under qemu-arm, the 32-bit x86 build natively.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "varnhost/core/elf.h"

namespace varnhost {

// The machine a driver file was built for, when it is another than this varnhost's.
std::optional<Machine> OtherMachine(const std::string& driverPath);

// "ARM" or "32-bit x86", for messages.
const char* MachineWords(Machine machine);

// This program's own path, empty when it cannot be read.
std::string SelfPath();

// The command line that starts varnhost's build for the machine (launcher first); program is the
// build itself, which must exist.
std::vector<std::string> OtherBuildCommand(Machine machine, std::string& program);

// Runs the build of varnhost for the machine with this one's arguments and returns its exit
// status; the script text, when it came from standard input, is handed on through a pipe.
int RunOtherBuild(Machine machine, int argc, char** argv, const std::string* standardInput);

}  // namespace varnhost
