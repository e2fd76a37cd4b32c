// A project: a folder of devices, each a board's driver with its kept settings, run together by
// `varnhost up` and edited by `varnhost project`.
//
//   DIR/project.toml                       the devices (human-editable; comments are kept)
//   DIR/devices/NAME.settings              the archive the configuration build stored
//   DIR/devices/NAME.settings.texts.json   the value texts handed to SvrSetProperty, beside it
//
// This is the one reader and writer of the folder.
#pragma once

#include <cstdint>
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
  std::string ports;
  bool allowSystemPorts = false;
};  // ports as --ports takes them ("" = the board's own)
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
  double deadband = 0;  // a numeric value is published again once it moved by more than this (MQTT)
};
// The MQTT edge node ([mqtt]): the broker, and who this runtime is to it. Paths are absolute.
struct MqttSpec {
  std::string url;                  // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
  std::string clientId;             // default: varnhost-GROUP-NODE
  std::string user, passwordFile;   // the password is read from its file (mode 0600), never kept here
  std::string caFile;               // for mqtts://; else the system's
  std::string groupId, edgeNodeId;  // the node's ids: no '/', '+' or '#'
  std::string primaryHost;          // publish only while this host application says it is online ("": never wait)
  int64_t storeBytes = 64ll << 20;  // kept while the broker cannot be reached; the oldest go first
};
struct Project {
  std::string dir;  // absolute
  std::string modbus = "127.0.0.1:1502", http = "127.0.0.1:8080";
  std::string tlsCert, tlsKey;  // the console over HTTPS when both are named (absolute)
  int historyDays = 7;          // how long each pass's values are kept (0: none kept)
  std::optional<MqttSpec> mqtt;
  std::vector<DeviceSpec> devices;
};
std::string DefaultDriversDir();                                             // the folder above the varnhost binary's
Project LoadProject(const std::string& dir, const std::string& driversDir);  // throws ProjectError

// --- Beyond what `up` reads: the parts `varnhost project` writes with. ---

// As LoadProject, without comparing the properties with the kept texts and archive (which
// `varnhost project set` puts right).
Project LoadProjectForEditing(const std::string& dir, const std::string& driversDir);

constexpr int kMinCycleMs = 10;
constexpr int kMaxUnit = 247;

// The shipped files of a board of the board list (its word, "tavrel"): the configuration build and
// the two runtime builds, as file names. Nothing for a word the list does not have.
struct BoardFiles {
  std::string word, name;               // "tavrel", "Tavrel"
  std::string configuration, x86, arm;  // "Tavrel.dll", "TavrelE.drv", "TavrelE_ARMV4.drv"
  unsigned ports = 0;                   // the ports its register map spans from the base address
};
std::optional<BoardFiles> FindBoardFiles(const std::string& word);
std::vector<std::string> BoardWords();  // every board of the list, in its order

// The runtime file a build names: "x86", "arm", or a path (relative to the project folder).
std::string ResolveBuild(const BoardFiles& board, const std::string& build, const std::string& projectDir,
                         const std::string& driversDir);

// A device name a project takes: [A-Za-z0-9_-], 1 to 32 characters.
bool ValidDeviceName(const std::string& name);

// project.toml of a new project: the listeners with their defaults, no device. Refuses a folder
// that already holds one.
void CreateProject(const std::string& dir);

// project.toml as text, edited in place so that every comment and every line not changed stays as
// it was; each change is parsed again, and Save() replaces the file as one step.
class ProjectFile {
 public:
  explicit ProjectFile(const std::string& dir);  // reads DIR/project.toml (ProjectError if damaged)
  const std::string& Path() const { return path_; }

  // The device's table: a key set (a TOML value's text, as Toml*() give them) or, with nothing,
  // taken out; a property text of [device.properties] set.
  void SetKey(const std::string& device, const std::string& key, const std::optional<std::string>& value);
  void SetProperty(const std::string& device, const std::string& name, const std::string& text);
  void AddDevice(const std::string& block);  // a whole [[device]] block, appended
  void RemoveDevice(const std::string& device);
  void Save();

  static std::string TomlString(const std::string& text);
  static std::string TomlKey(const std::string& key);  // bare where it may be, else quoted

 private:
  void Parse();
  std::string path_, text_;
};

// The [[device]] block of a new device, from its spec (board, build, cycle, unit, inputs or
// hardware, properties).
std::string DeviceBlock(const DeviceSpec& device);
std::string InputsValue(const std::vector<std::string>& inputs);  // { ad0 = "1.25", ... }
std::string HardwareValue(const HardwareSpec& hardware);          // { ports = "...", allow_system_ports = ... }

}  // namespace varnhost::runtime
