// varnhost project: a project folder's devices added, configured through their boards'
// configuration builds, changed, removed and shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnhost {

struct ProjectOptions {
  std::string dir;
  std::string driversDir;            // where the driver files are (default: the folder above varnhost's)
  std::string name;                  // the device
  std::string board;                 // add: the board word
  std::optional<std::string> build;  // "x86", "arm" or a runtime file
  std::vector<std::string> sets;     // NAME=TEXT
  std::vector<std::string> inputs;   // NAME=VALUE
  bool inputsGiven = false;          // set: the inputs replace the kept ones
  std::optional<int> cycleMs, unit;
  std::optional<uint32_t> base;  // the driver's base address property
  bool hardware = false, simulated = false;
  std::optional<std::string> ports;
  bool allowSystemPorts = false;
  bool json = false;
  std::string role;  // passwd: viewer or operator (empty: the user's own, else viewer)
};

int ProjectNew(const ProjectOptions& options);
int ProjectAdd(const ProjectOptions& options);
int ProjectSet(const ProjectOptions& options);
int ProjectRemove(const ProjectOptions& options);
int ProjectShow(const ProjectOptions& options);
// The device's properties as its configuration build lists them (with --set texts in place, nothing
// stored): kinds, texts, the driver's choices with the board's notes, and the channel table that
// follows, as one JSON document. What the web console's configure form shows.
int ProjectForm(const ProjectOptions& options);
// A console user's password, read from standard input (not echoed on a terminal), and role.
int ProjectPasswd(const ProjectOptions& options);

}  // namespace varnhost
