// A minimal reader of project.toml for the runtime until the project commands bring theirs: the
// fields the runtime needs, checked only as far as it relies on them.
#include <toml++/toml.h>

#include <filesystem>
#include <set>

#include "varnhost/core/otherbuild.h"
#include "varnhost/runtime/project.h"

namespace varnhost::runtime {

// Two parent_path steps from the running binary's own path, so /opt/vh/bin/varnhost gives /opt/vh.
std::string DefaultDriversDir() {
  const std::filesystem::path self = SelfPath();
  return self.parent_path().parent_path().string();
}

Project LoadProject(const std::string& dir, const std::string& driversDir) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path folder = fs::absolute(dir, error);
  const std::string file = (folder / "project.toml").string();
  // The error_code overloads keep a missing or unreachable folder from throwing a filesystem
  // error; each such case ends in this one message.
  if (!fs::is_regular_file(file, error)) throw ProjectError(file + ": no such project file");
  toml::table root;
  try {
    root = toml::parse_file(file);
  } catch (const toml::parse_error& e) {
    // A syntax error becomes one line, FILE:LINE: description, with the line where toml++ says the
    // error begins.
    throw ProjectError(file + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
  }
  Project project;
  project.dir = folder.string();
  // [runtime] may be left out, and each key left out keeps the default set in Project.
  if (const auto* runtime = root["runtime"].as_table()) {
    project.modbus = (*runtime)["modbus"].value_or(project.modbus);
    project.http = (*runtime)["http"].value_or(project.http);
  }
  std::set<std::string> names;
  std::set<int> units;
  const auto* devices = root["device"].as_array();
  if (devices != nullptr)
    for (const auto& node : *devices) {
      const auto* table = node.as_table();
      // The line where this [[device]] starts; every fail() message names it, so a repeated name
      // or unit is reported at its second block.
      const int line = int(node.source().begin.line);
      auto fail = [&](const std::string& why) { throw ProjectError(file + ":" + std::to_string(line) + ": " + why); };
      if (table == nullptr) fail("a device is not a table");
      DeviceSpec d;
      d.name = (*table)["name"].value_or(std::string());
      d.board = (*table)["board"].value_or(std::string());
      d.build = (*table)["build"].value_or(std::string("x86"));
      d.cycleMs = int((*table)["cycle_ms"].value_or(int64_t(1000)));
      d.unit = int((*table)["unit"].value_or(int64_t(1)));
      // The same rule as ValidDeviceName; it is checked before the duplicate test, so the names
      // set only ever holds names that passed it.
      if (d.name.empty() || d.name.size() > 32 ||
          d.name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") !=
              std::string::npos)
        fail("a device name is [A-Za-z0-9_-], 1 to 32 characters");
      if (!names.insert(d.name).second) fail("two devices are named " + d.name);
      if (d.unit < 1 || d.unit > 247) fail(d.name + ": unit is 1 to 247");
      // The runtime keeps one name per unit in its unit map, so a second device with the same unit
      // is refused here rather than silently replacing the first.
      if (!units.insert(d.unit).second) fail(d.name + ": unit " + std::to_string(d.unit) + " is taken");
      if (d.cycleMs < 10) fail(d.name + ": cycle_ms is at least 10");
      if (d.board.empty()) fail(d.name + ": no board");
      std::string word = d.board;
      // board "tavrel" becomes "Tavrel", the stem of the driver file names; only the first
      // character changes.
      word[0] = char(std::toupper(static_cast<unsigned char>(word[0])));
      if (d.build == "x86") {
        // Two boards' x86 files are named otherwise (Nolvare.drv, Orbisk.drv).
        for (const char* end : {"E.drv", "e.drv", ".drv"}) {
          // Tries TavrelE.drv, then Tavrele.drv, then Tavrel.drv; when none exists, the last
          // candidate stays as the path.
          d.driverPath = (fs::path(driversDir) / (word + end)).string();
          if (fs::exists(d.driverPath, error)) break;
        }
      } else if (d.build == "arm") {
        d.driverPath = (fs::path(driversDir) / (word + "E_ARMV4.drv")).string();
      } else {
        // A relative build path is taken from the project folder; an absolute one replaces the
        // folder under path's operator/.
        d.driverPath = fs::absolute(folder / d.build, error).string();
      }
      // driversDir may itself be relative, so the x86 and arm paths are made absolute here too.
      d.driverPath = fs::absolute(d.driverPath, error).string();
      if (const auto* inputs = (*table)["inputs"].as_table())
        for (const auto& [key, value] : *inputs)
          d.inputs.push_back(std::string(key.str()) + "=" + value.value_or(std::string()));
      if (const auto* hardware = (*table)["hardware"].as_table())
        d.hardware = HardwareSpec{(*hardware)["ports"].value_or(std::string()),
                                  (*hardware)["allow_system_ports"].value_or(false)};
      if (const auto* properties = (*table)["properties"].as_table())
        for (const auto& [key, value] : *properties)
          d.properties.emplace_back(std::string(key.str()), value.value_or(std::string()));
      // Derived from the device name, never read from the file, so renaming a device points it at
      // another archive.
      d.settingsFile = (folder / "devices" / (d.name + ".settings")).string();
      project.devices.push_back(std::move(d));
    }
  return project;
}

}  // namespace varnhost::runtime
