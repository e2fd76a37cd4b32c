// A project: a folder with project.toml (the runtime's listeners and its devices) and, under
// devices/, each device's settings archive and the value texts kept beside it. This is its one
// reader and writer.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace varnhost::runtime {

struct ProjectError : std::runtime_error {
  using std::runtime_error::runtime_error;
};  // one line, naming the file (and line)

struct HardwareSpec {
  std::string ports;  // as --ports takes them ("" = the board's own)
  bool allowSystemPorts = false;
};

struct DeviceSpec {
  std::string name, board;  // board: the board word ("tavrel")
  std::string build;        // "x86", "arm" or a path, as written
  std::string driverPath;   // the runtime file it resolves to (absolute)
  int cycleMs = 1000;
  int unit = 1;
  std::vector<std::string> inputs;                              // "NAME=VALUE", as --input takes them
  std::optional<HardwareSpec> hardware;                         // real ports instead of the simulated board
  std::vector<std::pair<std::string, std::string>> properties;  // configuration build's names, texts
  std::string settingsFile;                                     // absolute: DIR/devices/NAME.settings
};

struct Project {
  std::string dir;  // absolute
  std::string modbus = "127.0.0.1:1502", http = "127.0.0.1:8080";
  std::vector<DeviceSpec> devices;
};

std::string DefaultDriversDir();                                             // the folder above the varnhost binary's
Project LoadProject(const std::string& dir, const std::string& driversDir);  // throws ProjectError

}  // namespace varnhost::runtime
