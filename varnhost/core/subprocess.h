// Another varnhost run as a process of its own, its output collected: where driver code must not run
// in the caller's process (the runtime's console, `varnhost project`).
#pragma once

#include <string>
#include <vector>

namespace varnhost {

struct ProcessResult {
  int status = -1;  // its exit status, or 128 + the signal that ended it
  std::string out, err;
};

// Runs argv (argv[0] the program's path) with `input` on its standard input (/dev/null when empty),
// no descriptor of the caller's beyond 0-2 and no signal blocked; returns once it ended and both of
// its outputs closed. std::runtime_error when it cannot be started.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = {});

}  // namespace varnhost
