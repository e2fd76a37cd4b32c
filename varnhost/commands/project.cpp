// varnhost project: devices are configured as the host's configuration environment does it, through
// the board's configuration build (its GBK texts, its choices), and the archive it stores is kept
// with the texts for the runtime build, which reads it on the target.
#include "varnhost/commands/project.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "varnhost/core/configure.h"
#include "varnhost/core/hardware.h"
#include "varnhost/core/host.h"
#include "varnhost/core/otherbuild.h"
#include "varnhost/core/properties.h"
#include "varnhost/core/settingsstore.h"
#include "varnhost/core/subprocess.h"
#include "varnhost/runtime/project.h"
#include "varnhost/runtime/users.h"
#include "varnhost/sim/board.h"
#include "varnhost/views/boardnotes.h"
#include "varnhost/views/table.h"

namespace varnhost {
namespace {

using runtime::BoardFiles;
using runtime::DeviceSpec;
using runtime::HardwareSpec;
using runtime::Project;
using runtime::ProjectError;
using runtime::ProjectFile;

// Takes what follows the last slash. A path with no slash gives back the whole path, since npos +
// 1 wraps to 0: "a/b/x86.so" gives "x86.so", "x86.so" stays "x86.so".
std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// An empty driversDir means no folder was given, so the runtime's default folder is used; every
// lookup of a build or configuration file goes through here.
std::string DriversDir(const ProjectOptions& options) {
  return options.driversDir.empty() ? runtime::DefaultDriversDir() : options.driversDir;
}

// Checks that each lead byte is followed by as many continuation bytes (10xxxxxx) as it announces,
// and that the text does not end inside a sequence.
bool ValidUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Sequence length from the lead byte: 0x41 is 1, 0xC3 (>>5 is 6) is 2, 0xE4 (>>4 is 14) is 3,
    // 0xF0 (>>3 is 30) is 4. A stray continuation byte such as 0x80 gets 0 and fails.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Turns a board word into its file set, or throws with every known board word joined by ", " so
// the message shows what was accepted.
BoardFiles RequireBoard(const std::string& word) {
  const auto files = runtime::FindBoardFiles(word);
  if (!files) {
    std::string list;
    for (const auto& w : runtime::BoardWords()) list += (list.empty() ? "" : ", ") + w;
    throw std::invalid_argument("no board \"" + word + "\" (the boards: " + list + ")");
  }
  return *files;
}

// The whole output of a varnhost script run by this program (through the build for the driver's
// machine, as every command does), or an error naming the driver.
nlohmann::json RunScript(const nlohmann::json& script) {
  // Runs this same executable as "script -" with the script JSON on standard input. Its standard
  // output is the JSON answer and its standard error is the complaint.
  const ProcessResult ran = RunProcess({SelfPath(), "script", "-"}, script.dump());
  const std::string& answer = ran.out;
  const std::string& message = ran.err;
  if (ran.status != 0) {
    std::string why = OneLine(message);
    // Drops the 10-character "varnhost: " prefix the child puts on its errors, so the message
    // reads "<driver>: <why>" and not "<driver>: varnhost: <why>".
    if (why.rfind("varnhost: ", 0) == 0) why = why.substr(10);
    throw std::runtime_error(script.value("driver", std::string()) + ": " + (why.empty() ? "did not run" : why));
  }
  // Reached only on exit status 0. Output that is not JSON makes parse throw.
  return nlohmann::json::parse(answer);
}

// The property names a runtime build lists, in its order.
std::vector<std::string> RuntimeNames(const std::string& driverPath) {
  // Asks for a single SvrGetProperty call; the answer's first call entry carries the names in the
  // driver's order.
  const auto answer = RunScript({{"driver", driverPath}, {"calls", {{{"call", "SvrGetProperty"}}}}});
  // A configuration build answers this script too, but a device must run a runtime build, so its
  // flavour is refused before its names are used.
  if (answer.value("flavour", std::string()) == "configuration")
    throw std::invalid_argument(driverPath + " is a configuration build; a device runs a runtime build");
  return answer.at("calls").at(0).at("names").get<std::vector<std::string>>();
}

// A device configured through the configuration build.
struct Configured {
  // names and texts run in parallel, index for index, in the configuration build's order.
  std::vector<std::string> names, texts;  // the configuration build's names, the texts handed back
  std::vector<uint8_t> archive;           // what it stored
  size_t channels = 0;
  std::vector<PropertyListing> listing;  // each property's kind and, for a choice, the driver's choices
  ChannelList table;                     // the channel table that follows from the texts
};

// As the configuration environment does it: the properties listed, the texts (kept ones, else the
// shown ones) with the given ones in place, each checked against the driver's own choices, handed
// back through SvrSetProperty, then the channel table read.
Configured ConfigureDevice(const std::string& configPath, const std::vector<std::pair<std::string, std::string>>& kept,
                           const std::vector<uint8_t>& archive, const PropertySets& sets) {
  // A file for another machine type cannot be loaded in this process, so it is refused before
  // DriverLibrary opens it.
  if (const auto other = OtherMachine(configPath))
    throw std::runtime_error(configPath + " is a " + MachineWords(*other) +
                             " file; the configuration builds run in the varnhost of this machine");
  DriverLibrary library(configPath);
  if (library.GetFlavour() != Flavour::Configuration)
    throw std::runtime_error(configPath + " is not a configuration build");
  // Installed before the driver's calls below.
  InstallTraps(60);
  // A virtual clock: configuring only lists and sets properties, so no real time passes.
  Bus bus(Clock::Mode::Virtual);
  HostDevice<char> device(library, bus);
  // The starting archive is copied byte by byte into the device before GetProperty, so the driver
  // lists its properties from the stored state. An empty archive starts it from its defaults.
  device.archive.bytes.SetSize(int(archive.size()));
  for (size_t i = 0; i < archive.size(); ++i) device.archive.bytes[int(i)] = archive[i];
  varn::BasicCStringArray<char> names, texts;
  varn::CByteArray kinds;
  device.GetProperty(names, texts, kinds);
  const auto propertyNames = Utf8Texts(names);
  Configured result;
  // As the configuration environment lists them: each choice property's choices, before any is set.
  for (size_t i = 0; i < propertyNames.size(); ++i) {
    // A name with no kind byte at its index counts as kind 0, a text. Kind 1 is a choice, and only
    // a choice has its values listed.
    PropertyListing property{propertyNames[i], int(i) < kinds.GetSize() ? int(kinds[int(i)]) : 0, {}};
    if (property.kind == 1) {
      varn::BasicCStringArray<char> choices;
      device.EnumPropertyValue(names[int(i)], choices);
      property.choices = Utf8Texts(choices);
    }
    result.listing.push_back(std::move(property));
  }
  PropertySets all;
  // Kept texts for names the driver no longer lists are dropped, so a setting stored under an old
  // name is never handed back.
  for (const auto& [name, text] : kept)
    if (std::find(propertyNames.begin(), propertyNames.end(), name) != propertyNames.end())
      all.emplace_back(name, text);
  // The given sets are appended after the kept ones, so for a name in both, the given text is the
  // later entry in the list.
  all.insert(all.end(), sets.begin(), sets.end());
  // Every text, kept or given, is checked against the driver's kinds and choices before any is
  // applied or handed to SetProperty.
  CheckSets(device, all, names, kinds);
  ApplySets(all, names, texts);
  device.SetProperty(names, texts);
  result.names = propertyNames;
  result.texts = Utf8Texts(texts);
  const uint8_t* data = device.archive.bytes.GetData();
  // The archive is taken after SetProperty, so it is what the driver stored for these texts. A
  // null buffer leaves result.archive empty.
  if (data != nullptr) result.archive.assign(data, data + device.archive.GetSize());
  // Read after SetProperty because the channel table follows from the texts just set; channels is
  // its name count.
  result.table = ReadChannelList(device);
  result.channels = result.table.names.size();
  // Released before returning, once everything needed is copied into result.
  device.Release();
  return result;
}

// The base address property: the first the driver names so.
std::optional<size_t> BaseProperty(const std::vector<std::string>& names) {
  // Returns the index of the first name containing the literal shown, so a driver with two
  // matching names has only the first one used.
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i].find("基地址") != std::string::npos) return i;
  return std::nullopt;
}

// --base as the text the driver's base address property takes (hexadecimal unless it says decimal).
std::string BaseText(const std::string& name, uint32_t base) {
  char text[16];
  // Example: base 768 gives "300" in the hexadecimal form and "768" where the name carries the
  // second literal. %X writes uppercase, so 0x2A0 gives "2A0".
  std::snprintf(text, sizeof text, name.find("十进制") != std::string::npos ? "%u" : "%X", base);
  return text;
}

// The ports a device reaches: those given for real ports, else its board's from its base address.
PortRange DeviceRange(const DeviceSpec& device, const std::string& configFile) {
  // Ports given under --hardware win. Otherwise the board's range is worked out from the device's
  // stored property texts, base address included.
  if (device.hardware && !device.hardware->ports.empty()) return ParsePortRange(device.hardware->ports);
  std::vector<std::string> names, texts;
  for (const auto& [name, text] : device.properties) {
    names.push_back(name);
    texts.push_back(text);
  }
  return BoardRange(configFile, names, texts);
}

std::string ModbusAddress(const Project& project, const DeviceSpec& device) {
  // Joins the project's Modbus address with the device's unit id.
  return project.modbus + " unit " + std::to_string(device.unit);
}

// Real ports are one bus: two devices there may not share a port. Simulated boards each have their
// own, so an overlap is only worth a warning (it would collide on a target).
void CheckOverlap(const Project& project, const DeviceSpec& device) {
  const auto files = RequireBoard(device.board);
  // Throws for an unknown board or a range that cannot be worked out, so adding or setting such a
  // device stops here.
  const PortRange range = DeviceRange(device, files.configuration);
  // Only a hardware device's range is checked against the system ports, and it passes there only
  // with allowSystemPorts.
  if (device.hardware) CheckSystemPorts(range, device.hardware->allowSystemPorts);
  for (const DeviceSpec& other : project.devices) {
    // A device is matched by name, so a device being set is not compared with its own old entry.
    if (other.name == device.name) continue;
    PortRange theirs;
    try {
      theirs = DeviceRange(other, RequireBoard(other.board).configuration);
    } catch (const std::exception&) {
      continue;  // a device whose ports are not known: its own loading says why
    }
    // Ranges are inclusive. 0x300–0x30F and 0x310–0x31F are apart (0x30F < 0x310); 0x300–0x31F and
    // 0x310–0x317 overlap.
    if (range.last < theirs.first || theirs.last < range.first) continue;
    const std::string what = "the ports " + RangeText(range) + " of " + device.name + " overlap those of " +
                             other.name + " (" + RangeText(theirs) + ")";
    // An overlap stops the command only when both devices are on real ports; if one or both are
    // simulated, a warning is printed and the loop goes on.
    if (device.hardware && other.hardware)
      throw std::invalid_argument(what + " on this machine's bus: give one another base address");
    std::cerr << "varnhost project: warning: " << what << "; they are apart only because "
              << (device.hardware || other.hardware ? "one is" : "both are") << " simulated\n";
  }
}

void CheckInputs(const std::string& board, const std::vector<std::string>& inputs) {
  // An unknown input, or a value the board does not take, is refused with the board's list.
  sim::MakeBoard(board, {std::nullopt, sim::ParseInputs(inputs)});
}

// The smallest id from 1 to kMaxUnit that no device holds: with units {1, 2, 4} taken it gives 3.
int LowestFreeUnit(const Project& project) {
  std::set<int> taken;
  for (const auto& d : project.devices) taken.insert(d.unit);
  for (int unit = 1; unit <= runtime::kMaxUnit; ++unit)
    if (!taken.count(unit)) return unit;
  throw std::invalid_argument("every Modbus unit id from 1 to 247 is taken");
}

// The options every command that configures a device shares, checked against the device.
void ApplyOptions(const ProjectOptions& options, const Project& project, DeviceSpec& device) {
  // Each option changes the device only when given; an absent option leaves the value it already
  // had.
  if (options.build) {
    if (options.build->empty()) throw std::invalid_argument("--build is empty");
    device.build = *options.build;
  }
  // The build is resolved after --build is applied, so the readability check below tests the
  // runtime file that will actually be run.
  device.driverPath = runtime::ResolveBuild(RequireBoard(device.board), device.build, project.dir, DriversDir(options));
  if (access(device.driverPath.c_str(), R_OK) != 0)
    throw std::invalid_argument("no runtime file " + device.driverPath + " (build \"" + device.build + "\")");
  if (options.cycleMs) {
    if (*options.cycleMs < runtime::kMinCycleMs)
      throw std::invalid_argument("--cycle: at least " + std::to_string(runtime::kMinCycleMs) + " ms");
    device.cycleMs = *options.cycleMs;
  }
  if (options.unit) {
    // A unit id must be in range and not held by another device. The device's own current id is
    // allowed, so re-giving it is not a clash.
    if (*options.unit < 1 || *options.unit > runtime::kMaxUnit)
      throw std::invalid_argument("--unit: a Modbus unit id from 1 to 247");
    for (const auto& other : project.devices)
      if (other.name != device.name && other.unit == *options.unit)
        throw std::invalid_argument("--unit: unit " + std::to_string(*options.unit) + " is " + other.name + "'s");
    device.unit = *options.unit;
  }
  if (options.hardware) {
    // Switching to real ports clears the simulated inputs, which a hardware device does not read.
    // Without --ports the string is empty and the board's range applies.
    device.hardware = HardwareSpec{options.ports.value_or(""), options.allowSystemPorts};
    device.inputs.clear();
  } else if (options.ports || options.allowSystemPorts) {
    throw std::invalid_argument(std::string(options.ports ? "--ports" : "--allow-system-ports") +
                                " is for --hardware only");
  }
  // --simulated is applied after --hardware, so it wins when both come in; ProjectSet refuses that
  // pair before this point.
  if (options.simulated) device.hardware.reset();
  // Inputs are handled after hardware is decided. With --hardware still in force, --input is
  // refused.
  if (options.inputsGiven) {
    if (device.hardware)
      throw std::invalid_argument("--input sets a simulated board's input; a hardware device reads the real board");
    CheckInputs(device.board, options.inputs);
    device.inputs = options.inputs;
  }
  // Checked after both the build and the hardware choice are final, so it also catches --hardware
  // given to a device already on the ARM build.
  if (device.hardware && device.build == "arm")
    throw std::invalid_argument("real ports are for an x86 build; an ARM build runs on a simulated board");
  // Called only for its parse of the ports text; the range is not kept here, and DeviceRange
  // parses it again when needed.
  if (device.hardware && !device.hardware->ports.empty()) ParsePortRange(device.hardware->ports);
}

// The board's configuration build among the drivers.
std::string ConfigurationPath(const ProjectOptions& options, const BoardFiles& files) {
  // Absolute and normalised, so the path to the configuration build does not depend on how the
  // drivers folder was written.
  return (std::filesystem::absolute(DriversDir(options)) / files.configuration).lexically_normal().string();
}

// The --set texts as NAME, TEXT pairs.
PropertySets SetsOf(const ProjectOptions& options) {
  PropertySets sets;
  for (const auto& s : options.sets) {
    // Checked first, since the texts are compared with the driver's UTF-8 names and choices.
    if (!ValidUtf8(s)) throw std::invalid_argument("--set: \"" + s + "\" is not UTF-8 text");
    sets.push_back(SplitAssignment(s, "--set"));
  }
  return sets;
}

// Configures the device through its board's configuration build, checks the runtime build lists as
// many properties, and fills its properties; gives what the archive and texts files are to hold.
PropertyTexts Configure(const ProjectOptions& options, DeviceSpec& device, const std::vector<uint8_t>& startArchive) {
  const BoardFiles files = RequireBoard(device.board);
  const std::string configPath = ConfigurationPath(options, files);
  PropertySets sets = SetsOf(options);
  // The extra pass only learns the property names: nothing kept, no archive, no sets. The real
  // pass below then gets the base text as one more set.
  if (options.base) {
    // The base address is the driver's property: --base gives it in the form the property takes.
    Configured listed = ConfigureDevice(configPath, {}, {}, {});
    const auto at = BaseProperty(listed.names);
    if (!at) throw std::invalid_argument("--base: the " + device.board + " driver shows no base address property");
    // --base and a --set of the same property would be two values for one setting, so the pair is
    // refused, not resolved by order.
    for (const auto& [name, text] : sets)
      if (name == listed.names[*at])
        throw std::invalid_argument("--base and --set " + name + " both set the base address");
    sets.emplace_back(listed.names[*at], BaseText(listed.names[*at], *options.base));
  }
  const Configured configured = ConfigureDevice(configPath, device.properties, startArchive, sets);
  // The configuration build's names are not compared to the runtime's one by one, only by count.
  // If the counts differ, the texts could not line up by index on the target.
  const std::vector<std::string> runtimeNames = RuntimeNames(device.driverPath);
  if (runtimeNames.size() != configured.names.size())
    throw std::runtime_error(FileName(device.driverPath) + " lists " + std::to_string(runtimeNames.size()) +
                             " properties, " + files.configuration + " " + std::to_string(configured.names.size()) +
                             ": the settings of one are not the other's");
  // The device's properties become the configuration build's full list, not just the changed ones,
  // so project.toml holds every text in driver order.
  device.properties.clear();
  for (size_t i = 0; i < configured.names.size(); ++i)
    device.properties.emplace_back(configured.names[i], configured.texts[i]);
  // The texts are kept under the runtime build's names, since those are the names the runtime
  // reads them by on the target.
  return {runtimeNames, configured.texts, configured.archive};
}

// The folder holding a file, synced: what was made or removed in it is on the disk.
void SyncFolder(const std::string& path) {
  // Opens the parent folder of path and fsyncs it, so a file made or removed there is recorded on
  // disk. A folder that cannot be opened is skipped silently.
  const int fd = open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// The archive, then the texts beside it; project.toml is written after both.
void KeepSettings(const DeviceSpec& device, const PropertyTexts& texts) {
  const std::filesystem::path folder = std::filesystem::path(device.settingsFile).parent_path();
  std::error_code error;
  // create_directories returns true only when it made a folder. SyncFolder then syncs that
  // folder's parent, so the new folder itself is on disk.
  if (std::filesystem::create_directories(folder, error)) SyncFolder(folder.string());
  if (error) throw std::runtime_error("cannot make the folder for " + device.settingsFile + ": " + error.message());
  SettingsStore store(device.settingsFile);
  store.SaveArchive(texts.archive);
  store.SaveTexts(texts);
}

std::string Where(const Project& project, const DeviceSpec& device) {
  std::string base;
  // A range that cannot be worked out leaves out the ports part, not the whole line.
  try {
    base = ", ports " + RangeText(DeviceRange(device, RequireBoard(device.board).configuration));
  } catch (const std::exception&) {
  }
  return device.name + ": " + device.board + ", " + FileName(device.driverPath) + base + ", a pass every " +
         std::to_string(device.cycleMs) + " ms, " + (device.hardware ? "real ports" : "simulated") + "; Modbus " +
         ModbusAddress(project, device);
}

// The pointer is into project.devices and stays valid only as long as that project does.
const DeviceSpec* FindDevice(const Project& project, const std::string& name) {
  for (const auto& d : project.devices)
    if (d.name == name) return &d;
  return nullptr;
}

const DeviceSpec& RequireDevice(const Project& project, const std::string& name) {
  const DeviceSpec* device = FindDevice(project, name);
  if (device == nullptr) {
    std::string list;
    for (const auto& d : project.devices) list += (list.empty() ? "" : ", ") + d.name;
    throw std::invalid_argument("the project has no device " + name +
                                (list.empty() ? std::string(" (it has none)") : " (it has " + list + ")"));
  }
  return *device;
}

}  // namespace

int ProjectNew(const ProjectOptions& options) {
  runtime::CreateProject(options.dir);
  std::cout << "a new project in " << std::filesystem::absolute(options.dir).lexically_normal().string()
            << ": add devices with `varnhost project add`\n";
  return 0;
}

int ProjectAdd(const ProjectOptions& options) {
  // The project file is opened before the project is loaded and saved only at the end. If anything
  // before Save throws, project.toml stays as it was.
  ProjectFile file(options.dir);
  const Project project = runtime::LoadProjectForEditing(options.dir, DriversDir(options));
  if (!runtime::ValidDeviceName(options.name))
    throw std::invalid_argument("the device name \"" + options.name +
                                "\" is not 1 to 32 of the characters A-Z a-z 0-9 _ -");
  if (FindDevice(project, options.name) != nullptr)
    throw std::invalid_argument("the project has a device " + options.name +
                                " already (`varnhost project set` changes it)");
  DeviceSpec device;
  device.name = options.name;
  device.board = RequireBoard(options.board).word;
  device.build = "x86";
  // An explicit --unit is also validated and checked for clashes in ApplyOptions. Without one, the
  // lowest free id is taken.
  device.unit = options.unit ? *options.unit : LowestFreeUnit(project);
  device.settingsFile = project.dir + "/devices/" + device.name + ".settings";
  ProjectOptions given = options;
  // A new device takes --input only when inputs were actually listed.
  given.inputsGiven = !options.inputs.empty();
  ApplyOptions(given, project, device);
  // Starts from an empty archive, so the driver's defaults are the base for the given sets.
  const PropertyTexts texts = Configure(options, device, {});
  // The overlap check needs the properties Configure just filled in, because a simulated range
  // comes from the base address text.
  CheckOverlap(project, device);
  // Settings are written before project.toml, so a saved project never names a device whose
  // settings file is missing.
  KeepSettings(device, texts);
  file.AddDevice(runtime::DeviceBlock(device));
  file.Save();
  std::cout << "added " << Where(project, device) << "\n";
  return 0;
}

int ProjectSet(const ProjectOptions& options) {
  ProjectFile file(options.dir);
  const Project project = runtime::LoadProjectForEditing(options.dir, DriversDir(options));
  DeviceSpec device = RequireDevice(project, options.name);
  // A copy taken before any change, so that only keys that actually changed are rewritten in
  // project.toml.
  const DeviceSpec before = device;
  if (options.hardware && options.simulated) throw std::invalid_argument("--hardware and --simulated both given");
  ApplyOptions(options, project, device);
  // The stored archive, where it is whole, is where the configuration build starts from.
  std::vector<uint8_t> archive;
  // A missing or damaged archive counts as none: the configuration build then starts from its
  // defaults plus the kept texts.
  try {
    SettingsStore store(device.settingsFile);
    archive = store.LoadArchive().value_or(std::vector<uint8_t>{});
  } catch (const SettingsError&) {
  }
  const PropertyTexts texts = Configure(options, device, archive);
  CheckOverlap(project, device);
  KeepSettings(device, texts);
  // Each key is rewritten only when its value differs from before, so untouched keys in
  // project.toml keep their text as they are.
  if (device.build != before.build) file.SetKey(device.name, "build", ProjectFile::TomlString(device.build));
  if (device.cycleMs != before.cycleMs) file.SetKey(device.name, "cycle_ms", std::to_string(device.cycleMs));
  if (device.unit != before.unit) file.SetKey(device.name, "unit", std::to_string(device.unit));
  // The hardware block is written when the device is now on real ports and either was not before
  // or its ports or permission changed. Stored inputs are removed with it.
  if (device.hardware != std::nullopt && (!before.hardware || before.hardware->ports != device.hardware->ports ||
                                          before.hardware->allowSystemPorts != device.hardware->allowSystemPorts)) {
    file.SetKey(device.name, "inputs", std::nullopt);
    file.SetKey(device.name, "hardware", runtime::HardwareValue(*device.hardware));
  } else if (!device.hardware) {
    if (before.hardware) file.SetKey(device.name, "hardware", std::nullopt);
    if (device.inputs != before.inputs || before.hardware)
      file.SetKey(device.name, "inputs",
                  device.inputs.empty() ? std::nullopt : std::optional(runtime::InputsValue(device.inputs)));
  }
  for (size_t i = 0; i < device.properties.size(); ++i) {
    const auto& [name, text] = device.properties[i];
    // Compared by position: a pair is written unless the same index held the same name and text
    // before. After a driver adds a property at the front, every pair after it is rewritten.
    const bool same = i < before.properties.size() && before.properties[i] == device.properties[i];
    if (!same) file.SetProperty(device.name, name, text);
  }
  file.Save();
  std::cout << "set " << Where(project, device) << "\n";
  return 0;
}

int ProjectForm(const ProjectOptions& options) {
  const Project project = runtime::LoadProjectForEditing(options.dir, DriversDir(options));
  // Nothing is saved here: the form shows what the configuration build gives for the stored texts
  // plus any --set, and project.toml is left as it was.
  DeviceSpec device = RequireDevice(project, options.name);
  std::vector<uint8_t> archive;
  try {
    SettingsStore store(device.settingsFile);
    archive = store.LoadArchive().value_or(std::vector<uint8_t>{});
  } catch (const SettingsError&) {
  }
  const BoardFiles files = RequireBoard(device.board);
  const std::string configPath = ConfigurationPath(options, files);
  PropertySets sets = SetsOf(options);
  const Configured configured = ConfigureDevice(configPath, device.properties, archive, sets);
  nlohmann::json doc = {{"name", device.name},
                        {"board", device.board},
                        {"build", device.build},
                        {"cycle_ms", device.cycleMs},
                        {"unit", device.unit},
                        {"simulated", !device.hardware},
                        {"inputs", device.inputs},
                        {"configuration", files.configuration},
                        {"properties", nlohmann::json::array()},
                        {"channels", nlohmann::json::array()}};
  for (size_t i = 0; i < configured.listing.size(); ++i) {
    const PropertyListing& property = configured.listing[i];
    nlohmann::json entry = {{"name", property.name},
                            {"kind", property.kind == 1 ? "choice" : "text"},
                            {"text", i < configured.texts.size() ? configured.texts[i] : ""}};
    if (property.kind == 1) {
      entry["choices"] = nlohmann::json::array();
      for (const std::string& choice : property.choices)
        entry["choices"].push_back({{"text", choice}, {"note", ChoiceNote(device.board, property.name, choice)}});
    }
    doc["properties"].push_back(entry);
  }
  // Simulated boards pass their board type so the rows can draw on it; a hardware device passes
  // null.
  const auto rows = ChannelRows(configured.table, device.hardware ? nullptr : sim::FindBoardType(device.board));
  for (size_t i = 0; i < rows.size(); ++i)
    doc["channels"].push_back({{"index", i}, {"name", rows[i].name}, {"kind", rows[i].kind}, {"unit", rows[i].unit}});
  std::cout << doc.dump() << "\n";
  return 0;
}

namespace {

// A line of standard input, without its line end; on a terminal it is not echoed.
std::string ReadSecret(const char* prompt) {
  const bool terminal = isatty(0) != 0;
  termios before{};
  if (terminal) {
    std::cerr << prompt << std::flush;
    // Echo is turned off before the read and the old settings are restored after it, even if the
    // read fails. TCSAFLUSH discards input typed before the switch.
    tcgetattr(0, &before);
    termios quiet = before;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(0, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    tcsetattr(0, TCSAFLUSH, &before);
    std::cerr << "\n";
  }
  if (!got) throw std::invalid_argument("no password on standard input");
  // Removes a carriage return left by input with CRLF line ends, so "secret\r\n" gives "secret".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

int ProjectPasswd(const ProjectOptions& options) {
  std::optional<runtime::Role> role;
  if (!options.role.empty()) {
    // An empty --role leaves role unset; SetPassword returns the role that takes effect, and that
    // is what gets printed.
    role = runtime::ParseRole(options.role);
    if (!role) throw std::invalid_argument("--role: viewer or operator, got \"" + options.role + "\"");
  }
  if (!runtime::ValidUserName(options.name))
    throw std::invalid_argument("the user name \"" + options.name +
                                "\" is not 1 to 64 of the characters A-Z a-z 0-9 _ . -");
  const std::string password = ReadSecret("password: ");
  // The second prompt is only shown on a terminal. Piped input gives the password once, on one
  // line.
  if (isatty(0) != 0 && ReadSecret("again: ") != password) throw std::invalid_argument("the passwords differ");
  const runtime::Role given = runtime::SetPassword(options.dir, options.name, password, role);
  std::cout << "the password of " << options.name << " (" << runtime::RoleName(given) << ") is set in "
            << runtime::UsersPath(options.dir) << "\n";
  return 0;
}

int ProjectRemove(const ProjectOptions& options) {
  ProjectFile file(options.dir);
  const Project project = runtime::LoadProjectForEditing(options.dir, DriversDir(options));
  const DeviceSpec& device = RequireDevice(project, options.name);
  // project.toml drops the device first. The unlink calls below then remove files that nothing
  // names any longer.
  file.RemoveDevice(device.name);
  file.Save();
  // project.toml no longer names them: what is left of a failed removal is never read.
  const SettingsStore store(device.settingsFile);
  for (const std::string& path : {device.settingsFile, store.TextsPath()})
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      std::cerr << "varnhost project: cannot remove " << path << ": " << std::strerror(errno) << "\n";
  // Syncs the devices folder, so the removals are on disk.
  SyncFolder(device.settingsFile);
  std::cout << "removed " << device.name << "\n";
  return 0;
}

int ProjectShow(const ProjectOptions& options) {
  // Uses the plain loader, not the one for editing, since nothing is written.
  const Project project = runtime::LoadProject(options.dir, DriversDir(options));
  nlohmann::json doc = {
      {"dir", project.dir}, {"modbus", project.modbus}, {"http", project.http}, {"devices", nlohmann::json::array()}};
  TextTable table{{"name", "board", "build", "base", "ports", "cycle", "unit", "bus", "Modbus"}, {}};
  for (const DeviceSpec& device : project.devices) {
    const BoardFiles files = RequireBoard(device.board);
    std::vector<std::string> names;
    for (const auto& [name, text] : device.properties) names.push_back(name);
    const auto baseAt = BaseProperty(names);
    // The base column is the stored text of the base address property, empty if the driver has
    // none.
    const std::string base = baseAt ? device.properties[*baseAt].second : "";
    std::string ports;
    try {
      // A range that cannot be worked out leaves the ports column empty; the other devices are
      // still listed.
      ports = RangeText(DeviceRange(device, files.configuration));
    } catch (const std::exception&) {
    }
    nlohmann::json entry = {{"name", device.name},
                            {"board", device.board},
                            {"build", device.build},
                            {"driver", device.driverPath},
                            {"base", base},
                            {"ports", ports},
                            {"cycle_ms", device.cycleMs},
                            {"unit", device.unit},
                            {"simulated", !device.hardware},
                            {"modbus", {{"address", project.modbus}, {"unit", device.unit}}},
                            {"settings", device.settingsFile},
                            {"properties", nlohmann::json::object()}};
    // A hardware device shows its ports setting and system-port permission; a simulated one shows
    // its inputs.
    if (device.hardware)
      entry["hardware"] = {{"ports", device.hardware->ports},
                           {"allow_system_ports", device.hardware->allowSystemPorts}};
    else
      entry["inputs"] = device.inputs;
    for (const auto& [name, text] : device.properties) entry["properties"][name] = text;
    doc["devices"].push_back(entry);
    table.rows.push_back({device.name, device.board, FileName(device.driverPath), base, ports,
                          std::to_string(device.cycleMs) + " ms", std::to_string(device.unit),
                          device.hardware ? "hardware" : "simulated", ModbusAddress(project, device)});
  }
  if (options.json) {
    std::cout << doc.dump() << "\n";
    return 0;
  }
  // "device" is made plural for any count but one, so zero reads "0 devices". The table is printed
  // only when there are devices.
  std::cout << project.dir << ": " << project.devices.size() << " device" << (project.devices.size() == 1 ? "" : "s")
            << ", Modbus TCP at " << project.modbus << "\n";
  if (!project.devices.empty()) table.Print(std::cout);
  return 0;
}

}  // namespace varnhost
