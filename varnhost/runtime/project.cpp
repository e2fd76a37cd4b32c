/*
 * Reads a project folder's project.toml into a Project and edits that file as text. Any unknown
 * key or bad value is refused with a ProjectError of the form FILE:LINE: reason. Load parses the
 * file once with toml++ and then walks [runtime], [mqtt] and each [[device]]. It checks each
 * device's board, runtime file, unit and name, and for LoadProject also checks that the kept
 * settings agree with the listed properties. ProjectFile holds the raw text: each edit reparses
 * it, finds the source lines of a key, splices those lines and parses the result again, so an edit
 * that breaks the TOML throws before Save writes anything. The free functions at the end turn
 * specs back into TOML text.
 */
#include "varnhost/runtime/project.h"

#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "varnhost/core/boardfiles.h"
#include "varnhost/core/hardware.h"
#include "varnhost/core/otherbuild.h"
#include "varnhost/core/settingsstore.h"
#include "varnhost/sim/board.h"

namespace varnhost::runtime {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "project.toml";
// Files above 1 << 20 = 1048576 bytes are refused before reading, going by the size stat reports.
constexpr size_t kMaxProjectBytes = 1 << 20;

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Makes the folder absolute and collapses . and .. lexically, without resolving links. Trailing
// slashes are trimmed, but a lone "/" is kept. For example, "proj/" with /home as the current
// folder gives /home/proj.
std::string AbsoluteDir(const std::string& dir) {
  std::string path = fs::absolute(fs::path(dir)).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Every refusal in this file goes through here. A line of 0 or less is left out, so Fail("p", 12,
// "x") gives "p:12: x" and Fail("p", 0, "x") gives "p: x".
[[noreturn]] void Fail(const std::string& file, int line, const std::string& why) {
  throw ProjectError(file + (line > 0 ? ":" + std::to_string(line) : "") + ": " + why);
}

// The line where toml++ records the node's source as beginning, so each message points at the
// value it is about.
int LineOf(const toml::node& node) { return int(node.source().begin.line); }

// stat runs before the open so that a missing file, a non-regular file and an oversized file each
// get their own message. Only ENOENT names the command that makes a project; any other stat
// failure gives strerror's text.
std::string ReadProjectText(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) Fail(path, 0, "no project here (the file is missing; `varnhost project new` makes one)");
    Fail(path, 0, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) Fail(path, 0, "not a regular file");
  if (size_t(st.st_size) > kMaxProjectBytes) Fail(path, 0, "larger than a project file can be");
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(path, 0, "cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A toml++ parse_error becomes a ProjectError at the line the parser reports, prefixed "damaged:".
// Fail never returns, so no value is needed after the catch.
toml::table ParseText(const std::string& text, const std::string& path) {
  try {
    return toml::parse(std::string_view(text), std::string_view(path));
  } catch (const toml::parse_error& e) {
    Fail(path, int(e.source().begin.line), "damaged: " + std::string(e.description()));
  }
}

// The keys a table may hold; any other is refused at its line.
void OnlyKeys(const toml::table& table, std::initializer_list<const char*> keys, const std::string& path,
              const std::string& where) {
  // Keys are checked in table order, and the first unknown one is reported at its own line with
  // the whole allowed list, e.g. a [[device]] has no key "nmae" (it has name, board, ...).
  for (auto&& [key, value] : table) {
    bool known = false;
    for (const char* k : keys) known = known || key.str() == k;
    if (!known) {
      std::string list;
      for (const char* k : keys) list += std::string(list.empty() ? "" : ", ") + k;
      Fail(path, int(key.source().begin.line),
           where + " has no key \"" + std::string(key.str()) + "\" (it has " + list + ")");
    }
  }
}

// This is a required text key. A missing key is reported at `line`, the table's line, since the
// key has no place of its own. A value of another type is reported at the value's line. Only after
// both checks is the value dereferenced.
std::string StringAt(const toml::table& table, const char* key, const std::string& path, const std::string& where,
                     int line) {
  const toml::node* node = table.get(key);
  if (node == nullptr) Fail(path, line, where + " has no " + key);
  if (!node->is_string()) Fail(path, LineOf(*node), where + ": " + key + " is not a text");
  return std::string(**node->as_string());
}

// This is an optional integer key: absence gives `otherwise`. The range check runs on the 64-bit
// TOML value before the narrowing, and high is itself an int, so a value that passes always fits
// the cast below.
int IntegerAt(const toml::table& table, const char* key, int otherwise, int low, int high, const std::string& path,
              const std::string& where) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return otherwise;
  if (!node->is_integer() || **node->as_integer() < low || **node->as_integer() > high)
    Fail(path, LineOf(*node),
         where + ": " + key + " is not a whole number from " + std::to_string(low) + " to " + std::to_string(high));
  return int(**node->as_integer());
}

// A number as --input takes it: the whole text reads as one.
bool ReadsAsNumber(const std::string& text) {
  size_t used = 0;
  try {
    std::stod(text, &used);
  } catch (const std::exception&) {
    return false;
  }
  // used counts the characters stod consumed. It must be the whole length, so "1.5" passes while
  // "1.5V" and "" fail. stod skips leading blanks, so " 2" passes. An out-of-range text such as
  // "1e999" throws and is refused.
  return used > 0 && used == text.size();
}

// A number written as one: the shortest text that reads back as it.
std::string NumberText(const toml::node& node) {
  // Integers print through to_string. A float goes through to_chars with no format, which gives
  // the shortest text that reads back as the same double, so 0.1 stays "0.1". Callers pass only
  // number nodes, so as_floating_point is non-null here.
  if (const auto* i = node.as_integer()) return std::to_string(**i);
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, **node.as_floating_point()).ptr;
  return std::string(text, end);
}

// The entries of a table in the order the file gives them (toml++ keeps them sorted by key).
std::vector<std::pair<const toml::key*, const toml::node*>> InFileOrder(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [key, value] : table) entries.emplace_back(&key, &value);
  // The sort is by where each key begins, line first and then column, so the keys of one inline
  // table on a single line keep their left-to-right order. The pointers point into `table` and are
  // valid only while it lives.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& x = a.first->source().begin;
    const auto& y = b.first->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return entries;
}

DeviceSpec ReadDevice(const toml::table& table, const std::string& path, const std::string& dir,
                      const std::string& driversDir) {
  // The table's own line stands in for any key the table lacks, since such a key has no line of
  // its own.
  const int line = LineOf(table);
  OnlyKeys(table, {"name", "board", "build", "cycle_ms", "unit", "deadband", "inputs", "hardware", "properties"}, path,
           "a [[device]]");
  DeviceSpec device;
  device.name = StringAt(table, "name", path, "a [[device]]", line);
  // The name is checked before it goes into the settings file path built at the end, so that path
  // always stays within DIR/devices.
  if (!ValidDeviceName(device.name))
    Fail(path, LineOf(*table.get("name")),
         "the device name \"" + device.name + "\" is not 1 to 32 of the characters A-Z a-z 0-9 _ -");
  const std::string where = "device " + device.name;
  device.board = StringAt(table, "board", path, where, line);
  // The word is compared with lower-cased board names and is not itself lowered, so only the
  // lower-case spelling matches.
  const auto files = FindBoardFiles(device.board);
  if (!files) {
    std::string list;
    for (const auto& w : BoardWords()) list += (list.empty() ? "" : ", ") + w;
    Fail(path, LineOf(*table.get("board")), where + ": no board \"" + device.board + "\" (the boards: " + list + ")");
  }
  // build defaults to "x86". An empty build given explicitly gets its own message instead of being
  // resolved as a path.
  device.build = table.get("build") != nullptr ? StringAt(table, "build", path, where, line) : "x86";
  if (device.build.empty()) Fail(path, LineOf(*table.get("build")), where + ": build is empty");
  // The resolved file must exist as a regular file now, so a project whose runtime file is missing
  // fails to load, at the build line if there is one.
  device.driverPath = ResolveBuild(*files, device.build, dir, driversDir);
  struct stat st {};
  if (stat(device.driverPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    Fail(path, table.get("build") != nullptr ? LineOf(*table.get("build")) : line,
         where + ": no runtime file " + device.driverPath + " (build \"" + device.build + "\")");
  // cycle_ms runs from kMinCycleMs to 3600000 and defaults to 1000. unit runs from 1 to kMaxUnit
  // and defaults to 1.
  device.cycleMs = IntegerAt(table, "cycle_ms", 1000, kMinCycleMs, 3600000, path, where);
  device.unit = IntegerAt(table, "unit", 1, 1, kMaxUnit, path, where);
  if (const toml::node* node = table.get("deadband")) {
    // value<double> also takes an integer, so deadband = 2 reads as 2.0. NaN, infinities and
    // negative values are refused.
    const std::optional<double> deadband = node->value<double>();
    if (!deadband || !std::isfinite(*deadband) || *deadband < 0)
      Fail(path, LineOf(*node), where + ": deadband is not a number of 0 or more");
    device.deadband = *deadband;
  }

  if (const toml::node* node = table.get("inputs")) {
    const toml::table* inputs = node->as_table();
    if (inputs == nullptr) Fail(path, LineOf(*node), where + ": inputs is not a table of NAME = VALUE");
    sim::Inputs parsed;
    for (const auto& [key, value] : InFileOrder(*inputs)) {
      // Each input becomes text, whether it was written as a string or a number. A value of any
      // other type leaves the text empty and fails the check. The input is stored parsed for the
      // board check and kept as NAME=TEXT in file order, so inputs = { b = "2", a = 1.5 } gives
      // b=2, a=1.5.
      std::string text;
      if (value->is_string())
        text = std::string(**value->as_string());
      else if (value->is_number())
        text = NumberText(*value);
      if (!ReadsAsNumber(text))
        Fail(path, LineOf(*value),
             where + ": the input " + std::string(key->str()) + " is not a number (\"" + text + "\")");
      parsed[std::string(key->str())] = std::stod(text);
      device.inputs.push_back(std::string(key->str()) + "=" + text);
    }
    try {
      // The board is built only so it can judge the input names and values. The result is thrown
      // away, and a BoardError is reported at the inputs line.
      sim::MakeBoard(device.board, {std::nullopt, parsed});
    } catch (const sim::BoardError& e) {
      Fail(path, LineOf(*node), where + ": " + e.what());
    }
  }
  if (const toml::node* node = table.get("hardware")) {
    const toml::table* hardware = node->as_table();
    if (hardware == nullptr) Fail(path, LineOf(*node), where + ": hardware is not a table");
    if (table.get("inputs") != nullptr)
      Fail(path, LineOf(*node), where + ": inputs are a simulated board's; hardware reads the real board");
    OnlyKeys(*hardware, {"ports", "allow_system_ports"}, path, where + "'s hardware");
    HardwareSpec spec;
    if (const toml::node* ports = hardware->get("ports")) {
      if (!ports->is_string()) Fail(path, LineOf(*ports), where + ": hardware ports is not a text");
      spec.ports = std::string(**ports->as_string());
      // An empty ports text is kept without parsing. Any other text must pass ParsePortRange, and
      // its error text is reported at the ports line.
      if (!spec.ports.empty()) try {
          ParsePortRange(spec.ports);
        } catch (const HardwareError& e) {
          Fail(path, LineOf(*ports), where + ": " + e.what());
        }
    }
    if (const toml::node* allow = hardware->get("allow_system_ports")) {
      if (!allow->is_boolean()) Fail(path, LineOf(*allow), where + ": allow_system_ports is not true or false");
      spec.allowSystemPorts = **allow->as_boolean();
    }
    device.hardware = spec;
  }
  if (const toml::node* node = table.get("properties")) {
    const toml::table* properties = node->as_table();
    if (properties == nullptr) Fail(path, LineOf(*node), where + ": properties is not a table");
    for (const auto& [key, value] : InFileOrder(*properties)) {
      if (!value->is_string())
        Fail(path, LineOf(*value), where + ": the property \"" + std::string(key->str()) + "\" is not a text");
      device.properties.emplace_back(std::string(key->str()), std::string(**value->as_string()));
    }
  }
  // The settings file path depends only on the folder and the device name. CheckKept reads it
  // later.
  device.settingsFile = dir + "/devices/" + device.name + ".settings";
  return device;
}

// A file the project names: relative to its folder.
std::string InProject(const std::string& dir, const std::string& file) {
  // Absolute paths and the empty text come back unchanged. In /srv/p, "certs/ca.pem" becomes
  // /srv/p/certs/ca.pem.
  if (file.empty() || file[0] == '/') return file;
  return dir + "/" + file;
}

// A Sparkplug id: a topic level of its own, so no separator or wildcard.
bool ValidSparkplugId(const std::string& id) { return !id.empty() && id.find_first_of("/+#") == std::string::npos; }

MqttSpec ReadMqtt(const toml::node* node, const std::string& path, const std::string& dir) {
  const toml::table* table = node->as_table();
  if (table == nullptr) Fail(path, LineOf(*node), "mqtt is not a table");
  const int line = LineOf(*node);
  OnlyKeys(*table,
           {"url", "client_id", "user", "password_file", "ca_file", "group_id", "edge_node_id", "primary_host",
            "store_forward_mb"},
           path, "[mqtt]");
  MqttSpec mqtt;
  mqtt.url = StringAt(*table, "url", path, "[mqtt]", line);
  // Only the scheme is checked, using rfind at position 0 as a starts-with test. Host and port are
  // not checked here.
  if (mqtt.url.rfind("mqtt://", 0) != 0 && mqtt.url.rfind("mqtts://", 0) != 0)
    Fail(path, LineOf(*table->get("url")), "[mqtt]: url is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
  mqtt.groupId = StringAt(*table, "group_id", path, "[mqtt]", line);
  mqtt.edgeNodeId = StringAt(*table, "edge_node_id", path, "[mqtt]", line);
  // Both ids are read again for this check so that a failure points at the key's own line.
  for (const char* key : {"group_id", "edge_node_id"})
    if (!ValidSparkplugId(StringAt(*table, key, path, "[mqtt]", line)))
      Fail(path, LineOf(*table->get(key)), std::string("[mqtt]: ") + key + " is empty or holds '/', '+' or '#'");
  // Without client_id, one is built from a fixed prefix, the group id and the edge node id joined
  // by hyphens.
  mqtt.clientId = table->get("client_id") != nullptr ? StringAt(*table, "client_id", path, "[mqtt]", line)
                                                     : "varnhost-" + mqtt.groupId + "-" + mqtt.edgeNodeId;
  if (table->get("user") != nullptr) mqtt.user = StringAt(*table, "user", path, "[mqtt]", line);
  if (table->get("password_file") != nullptr)
    mqtt.passwordFile = InProject(dir, StringAt(*table, "password_file", path, "[mqtt]", line));
  if (table->get("ca_file") != nullptr) mqtt.caFile = InProject(dir, StringAt(*table, "ca_file", path, "[mqtt]", line));
  if (table->get("primary_host") != nullptr) {
    mqtt.primaryHost = StringAt(*table, "primary_host", path, "[mqtt]", line);
    if (!ValidSparkplugId(mqtt.primaryHost))
      Fail(path, LineOf(*table->get("primary_host")), "[mqtt]: primary_host is empty or holds '/', '+' or '#'");
  }
  // The value is widened to int64_t before the shift of 20 bits, because 1000000 << 20 would
  // overflow an int. The default of 64 gives 67108864 bytes.
  mqtt.storeBytes = int64_t(IntegerAt(*table, "store_forward_mb", 64, 1, 1000000, path, "[mqtt]")) << 20;
  return mqtt;
}

// The kept texts and archive of a device, and the properties of project.toml that mirror them.
void CheckKept(const DeviceSpec& device, const toml::table& table, const std::string& path) {
  const std::string where = "device " + device.name;
  SettingsStore store(device.settingsFile);
  try {
    // An empty archive or an empty texts result means the file is not usable. When the texts are
    // empty, TextsStale decides whether to call them missing or say they belong to another
    // archive.
    const auto archive = store.LoadArchive();
    if (!archive)
      Fail(device.settingsFile, 0, "missing: " + where + " has no stored settings (run `varnhost project set`)");
    const auto texts = store.LoadTexts(*archive);
    if (!texts)
      Fail(store.TextsPath(), 0,
           std::string(store.TextsStale() ? "does not belong to the stored archive" : "missing") +
               " (run `varnhost project set`)");
    const toml::node* node = table.get("properties");
    const int line = node != nullptr ? LineOf(*node) : LineOf(table);
    // The counts must match first, so texts->names[i] and texts->texts[i] are in range for every i
    // used below.
    if (texts->texts.size() != device.properties.size())
      Fail(path, line,
           where + " lists " + std::to_string(device.properties.size()) + " properties, its kept texts " +
               std::to_string(texts->texts.size()) + " (edited by hand: run `varnhost project set`)");
    std::set<std::string> names;
    for (const auto& [name, text] : device.properties) names.insert(name);
    const toml::table* properties = node != nullptr ? node->as_table() : nullptr;
    for (size_t i = 0; i < device.properties.size(); ++i) {
      const auto& [name, text] = device.properties[i];
      // Kept under the runtime builds' names; a property the configuration build names otherwise
      // is matched by its place in the list.
      const bool sameName = texts->names[i] == name || names.count(texts->names[i]) == 0;
      // Example: if the file lists Gain = "2" and the kept name is "gain_x" with text "2", then
      // "gain_x" is no file name, the place decides, and it passes. If the file lists Gain then
      // Offset and the kept list begins with "Offset", it fails as out of place.
      if (sameName && texts->texts[i] == text) continue;
      const toml::node* at = properties != nullptr ? properties->get(name) : nullptr;
      Fail(path, at != nullptr ? LineOf(*at) : line,
           where + ", property \"" + name + "\": " +
               (sameName ? "\"" + text + "\" is not the kept text \"" + texts->texts[i] + "\""
                         : "not in the place the kept texts have it") +
               " (edited by hand: run `varnhost project set`)");
    }
  } catch (const SettingsError& e) {
    // A SettingsError from reading the store is rethrown as a ProjectError with the same text.
    throw ProjectError(e.what());
  }
}

Project Load(const std::string& dirGiven, const std::string& driversDir, bool checkKept) {
  Project project;
  // When [runtime] is absent, Project keeps its own defaults. Inside [runtime], history_days
  // defaults to 7 and may be 0 to 3650.
  project.dir = AbsoluteDir(dirGiven);
  const std::string path = project.dir + "/" + kFileName;
  const toml::table doc = ParseText(ReadProjectText(path), path);
  OnlyKeys(doc, {"runtime", "mqtt", "device"}, path, "project.toml");
  if (const toml::node* node = doc.get("runtime")) {
    const toml::table* runtime = node->as_table();
    if (runtime == nullptr) Fail(path, LineOf(*node), "runtime is not a table");
    OnlyKeys(*runtime, {"modbus", "http", "tls_cert", "tls_key", "history_days"}, path, "[runtime]");
    if (runtime->get("modbus") != nullptr)
      project.modbus = StringAt(*runtime, "modbus", path, "[runtime]", LineOf(*node));
    if (runtime->get("http") != nullptr) project.http = StringAt(*runtime, "http", path, "[runtime]", LineOf(*node));
    if (runtime->get("tls_cert") != nullptr)
      project.tlsCert = InProject(project.dir, StringAt(*runtime, "tls_cert", path, "[runtime]", LineOf(*node)));
    if (runtime->get("tls_key") != nullptr)
      project.tlsKey = InProject(project.dir, StringAt(*runtime, "tls_key", path, "[runtime]", LineOf(*node)));
    // Comparing emptiness refuses a certificate without its key and a key without its certificate.
    // Giving neither or both passes.
    if (project.tlsCert.empty() != project.tlsKey.empty())
      Fail(path, LineOf(*node), "[runtime] names a TLS certificate without its key, or a key without its certificate");
    project.historyDays = IntegerAt(*runtime, "history_days", 7, 0, 3650, path, "[runtime]");
  }
  if (const toml::node* node = doc.get("mqtt")) project.mqtt = ReadMqtt(node, path, project.dir);
  if (const toml::node* node = doc.get("device")) {
    const toml::array* devices = node->as_array();
    // is_array_of_tables means as_table below is non-null for every entry.
    if (devices == nullptr || !devices->is_array_of_tables())
      Fail(path, LineOf(*node), "device is not a list of [[device]] tables");
    // Each map takes a used value to the line of its device table, for the messages that cite the
    // first one. Units are keyed by their decimal text.
    std::map<std::string, int> names, units;
    for (const toml::node& entry : *devices) {
      const toml::table& table = *entry.as_table();
      DeviceSpec device = ReadDevice(table, path, project.dir, driversDir);
      if (names.count(device.name))
        Fail(
            path, LineOf(*table.get("name")),
            "a second device named " + device.name + " (the first at line " + std::to_string(names[device.name]) + ")");
      names[device.name] = LineOf(table);
      // Two devices that both leave out unit both get 1, so the second is refused at its table
      // line.
      if (units.count(std::to_string(device.unit)))
        Fail(path, table.get("unit") != nullptr ? LineOf(*table.get("unit")) : LineOf(table),
             "device " + device.name + ": unit " + std::to_string(device.unit) + " is taken (line " +
                 std::to_string(units[std::to_string(device.unit)]) + ")");
      units[std::to_string(device.unit)] = LineOf(table);
      // checkKept is false for LoadProjectForEditing, so a project whose kept settings are missing
      // or differ can still be loaded there.
      if (checkKept) CheckKept(device, table, path);
      project.devices.push_back(std::move(device));
    }
  }
  return project;
}

// Where each table header of the file stands, with the table it opens.
struct Header {
  int line;
  const toml::table* table;
};

void CollectHeaders(const toml::table& table, const std::vector<std::string>& lines, std::vector<Header>& out) {
  for (auto&& [key, value] : table) {
    auto visit = [&](const toml::table& t) {
      const int line = int(t.source().begin.line);
      if (!t.is_inline() && line >= 1 && size_t(line) <= lines.size()) {
        const std::string& text = lines[size_t(line - 1)];
        const size_t at = text.find_first_not_of(" \t");
        if (at != std::string::npos && text[at] == '[') out.push_back({line, &t});
      }
      CollectHeaders(t, lines, out);
    };
    if (const toml::table* t = value.as_table()) visit(*t);
    if (const toml::array* a = value.as_array())
      for (const toml::node& element : *a)
        if (const toml::table* t = element.as_table()) visit(*t);
  }
}

// The byte offset of a column (counted in characters from 1) in a UTF-8 line.
size_t ByteOfColumn(const std::string& line, size_t column) {
  // The loop steps one character at a time: a lead byte, then its 10xxxxxx continuation bytes. In
  // "é=1", column 2 is byte 2, because é takes two bytes. A column past the end gives the line's
  // length.
  size_t at = 0;
  for (size_t c = 1; c < column && at < line.size(); ++c) {
    ++at;
    while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) ++at;
  }
  return at;
}

// Splits on '\n' and drops a '\r' just before it, so CRLF files are written back with LF. A last
// line without a newline is kept. Text ending in '\n' adds no empty last line. Vector index i
// holds TOML line i + 1.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (char c : text) {
    if (c == '\n') {
      if (!current.empty() && current.back() == '\r') current.pop_back();
      lines.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

// Every line gets its own '\n', so the joined text ends in one whenever there are lines.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// True for an empty line, an all-blank line or a line whose first non-blank character is '#'.
bool BlankOrComment(const std::string& line) {
  const size_t at = line.find_first_not_of(" \t");
  return at == std::string::npos || line[at] == '#';
}

// The last line any value of a table (and the tables inside it) ends on.
int LastValueLine(const toml::table& table) {
  // Starts from the table's header line, so an empty table gives that line. Nested tables count,
  // so a [[device]] with [device.properties] ends at its last property. A line inserted at this
  // number as a 0-based index lands just after it.
  int last = int(table.source().begin.line);
  for (auto&& [key, value] : table) {
    last = std::max(last, int(value.source().end.line));
    if (const toml::table* t = value.as_table()) last = std::max(last, LastValueLine(*t));
  }
  return last;
}

// The last line a value directly in the table ends on (its own tables left out).
int LastOwnValueLine(const toml::table& table) {
  // Inline tables count and tables with their own header do not. A key inserted after this line
  // therefore stays in [[device]], ahead of any [device.properties] header.
  int last = int(table.source().begin.line);
  for (auto&& [key, value] : table)
    if (!value.is_table() || value.as_table()->is_inline()) last = std::max(last, int(value.source().end.line));
  return last;
}

// The first table whose name key is that text wins. Entries without a text name are passed over.
const toml::table* DeviceTable(const toml::table& doc, const std::string& name) {
  if (const toml::array* devices = doc["device"].as_array())
    for (const toml::node& entry : *devices)
      if (const toml::table* t = entry.as_table())
        if (const auto* n = t->get_as<std::string>("name"); n != nullptr && **n == name) return t;
  return nullptr;
}

}  // namespace

// The drivers folder is two levels above the running program's file, so /opt/x/bin/prog gives
// /opt/x. When SelfPath gives nothing, the current folder "." is used.
std::string DefaultDriversDir() {
  const std::string self = SelfPath();
  if (self.empty()) return ".";
  return fs::path(self).parent_path().parent_path().string();
}

// Only this form checks the kept settings of each device.
Project LoadProject(const std::string& dir, const std::string& driversDir) { return Load(dir, driversDir, true); }

Project LoadProjectForEditing(const std::string& dir, const std::string& driversDir) {
  return Load(dir, driversDir, false);
}

// Every kBoardFiles row whose lower-cased board equals the word is sorted by its ending: .dll goes
// to configuration, _ARMV4.drv to arm, and anything else to x86. A later row of the same kind
// replaces an earlier one. No row gives nullopt.
std::optional<BoardFiles> FindBoardFiles(const std::string& word) {
  BoardFiles files;
  for (const BoardFile& f : kBoardFiles) {
    if (Lower(f.board) != word) continue;
    files.word = word;
    files.name = f.board;
    files.ports = f.ports;
    const std::string file = f.file;
    if (EndsWith(file, ".dll"))
      files.configuration = file;
    else if (EndsWith(file, "_ARMV4.drv"))
      files.arm = file;
    else
      files.x86 = file;
  }
  if (files.word.empty()) return std::nullopt;
  return files;
}

// Lower-cased board names, each once, in table order, for the list in error messages.
std::vector<std::string> BoardWords() {
  std::vector<std::string> words;
  for (const BoardFile& f : kBoardFiles)
    if (std::find(words.begin(), words.end(), Lower(f.board)) == words.end()) words.push_back(Lower(f.board));
  return words;
}

// x86 and arm name files in the drivers folder. Any other build is a path, absolute or relative to
// the project folder, normalised lexically: "out/../d.drv" in /p gives /p/d.drv.
std::string ResolveBuild(const BoardFiles& board, const std::string& build, const std::string& projectDir,
                         const std::string& driversDir) {
  const std::string drivers = AbsoluteDir(driversDir);
  if (build == "x86") return drivers + "/" + board.x86;
  if (build == "arm") return drivers + "/" + board.arm;
  const fs::path path(build);
  return (path.is_absolute() ? path : fs::path(projectDir) / path).lexically_normal().string();
}

// Allows 1 to 32 characters, each a letter or digit as isalnum judges it, or '_' or '-'.
bool ValidDeviceName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

// The folder and its parents are made first, then an existing project.toml is refused, so that
// file is not replaced. The starting text holds only [runtime].
void CreateProject(const std::string& dirGiven) {
  const std::string dir = AbsoluteDir(dirGiven);
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) Fail(dir, 0, "cannot make the folder: " + error.message());
  const std::string path = dir + "/" + kFileName;
  if (access(path.c_str(), F_OK) == 0) Fail(path, 0, "a project is here already");
  const std::string text =
      "# A varnhost project: `varnhost project add` adds devices, `varnhost up` runs them.\n"
      "[runtime]\n"
      "modbus = \"127.0.0.1:1502\"   # the Modbus TCP listener; each device answers as its unit\n"
      "http = \"127.0.0.1:8080\"     # the web console\n";
  try {
    ReplaceFile(path, "the project file", text.data(), text.size());
  } catch (const SettingsError& e) {
    throw ProjectError(e.what());
  }
}

// Reads and parses at once, so a damaged file fails here rather than at the first edit.
ProjectFile::ProjectFile(const std::string& dir) : path_(AbsoluteDir(dir) + "/" + kFileName) {
  text_ = ReadProjectText(path_);
  Parse();
}

// The parse only validates text_ and drops the table. Each edit parses again to get source
// positions that match the current text.
void ProjectFile::Parse() { ParseText(text_, path_); }

// value is TOML text written as given, and nullopt removes the key. The text from the key's first
// column to the value's last column is replaced, keeping what stands before and after on those
// lines. A removal drops the line when both parts left over are blank or comments.
void ProjectFile::SetKey(const std::string& device, const std::string& key, const std::optional<std::string>& value) {
  const toml::table doc = ParseText(text_, path_);
  const toml::table* table = DeviceTable(doc, device);
  if (table == nullptr) Fail(path_, 0, "no device " + device);
  std::vector<std::string> lines = SplitLines(text_);
  const toml::node* node = table->get(key);
  // A key with its own header is a whole section, not a line range, so only inline forms can be
  // edited here.
  if (node != nullptr && node->is_table() && !node->as_table()->is_inline())
    Fail(path_, LineOf(*node),
         "device " + device + ": write " + key + " inline (" + key + " = { ... }) to have it changed");
  if (node != nullptr) {
    const toml::key* k = nullptr;
    for (auto&& [kk, vv] : *table)
      if (kk.str() == key) k = &kk;
    // toml++ counts lines and columns from 1. first and last are 0-based indices into lines.
    const size_t first = k->source().begin.line - 1, last = node->source().end.line - 1;
    const std::string before = lines[first].substr(0, ByteOfColumn(lines[first], k->source().begin.column));
    const std::string after = lines[last].substr(ByteOfColumn(lines[last], node->source().end.column));
    lines.erase(lines.begin() + long(first), lines.begin() + long(last) + 1);
    if (value) {
      lines.insert(lines.begin() + long(first), before + TomlKey(key) + " = " + *value + after);
    } else if (!BlankOrComment(before) || !BlankOrComment(after)) {
      lines.insert(lines.begin() + long(first), before + after);
    }
  } else if (value) {
    // A new key goes right after the device's last own value, ahead of any sub-table header.
    lines.insert(lines.begin() + LastOwnValueLine(*table), TomlKey(key) + " = " + *value);
  }
  text_ = JoinLines(lines);
  Parse();
}

// There are three cases. With no properties section, a header and the pair go after everything of
// the device. An existing property has only its value replaced, keeping the key and any trailing
// comment. A new name is added after the last property.
void ProjectFile::SetProperty(const std::string& device, const std::string& name, const std::string& text) {
  const toml::table doc = ParseText(text_, path_);
  const toml::table* table = DeviceTable(doc, device);
  if (table == nullptr) Fail(path_, 0, "no device " + device);
  std::vector<std::string> lines = SplitLines(text_);
  const toml::table* properties = table->get_as<toml::table>("properties");
  if (properties == nullptr || properties->is_inline()) {
    if (properties != nullptr) Fail(path_, LineOf(*properties), "device " + device + ": write properties as a table");
    const int at = LastValueLine(*table);
    // The insert index is LastValueLine's 1-based number, which places the two lines just after
    // the device's last line.
    lines.insert(lines.begin() + at, {"[device.properties]", TomlKey(name) + " = " + TomlString(text)});
  } else if (const toml::node* node = properties->get(name)) {
    const size_t first = node->source().begin.line - 1, last = node->source().end.line - 1;
    const std::string before = lines[first].substr(0, ByteOfColumn(lines[first], node->source().begin.column));
    const std::string after = lines[last].substr(ByteOfColumn(lines[last], node->source().end.column));
    lines.erase(lines.begin() + long(first), lines.begin() + long(last) + 1);
    lines.insert(lines.begin() + long(first), before + TomlString(text) + after);
  } else {
    lines.insert(lines.begin() + LastValueLine(*properties), TomlKey(name) + " = " + TomlString(text));
  }
  text_ = JoinLines(lines);
  Parse();
}

// Makes the text end in a newline and then a blank line before appending, so the new block starts
// as its own paragraph. Empty text gets nothing added. The block must bring its own header.
void ProjectFile::AddDevice(const std::string& block) {
  if (!text_.empty() && text_.back() != '\n') text_ += "\n";
  if (!text_.empty() && text_.size() >= 2 && text_.substr(text_.size() - 2) != "\n\n") text_ += "\n";
  text_ += block;
  Parse();
}

void ProjectFile::RemoveDevice(const std::string& device) {
  const toml::table doc = ParseText(text_, path_);
  const toml::table* table = DeviceTable(doc, device);
  if (table == nullptr) Fail(path_, 0, "no device " + device);
  std::vector<std::string> lines = SplitLines(text_);
  // first is 1-based, so lines[first - 2] is the line above it. The loop stops at a blank line or
  // at a line with code.
  int first = int(table->source().begin.line);
  const int last = LastValueLine(*table);
  // The comments just above its header are the device's.
  while (first > 1 && BlankOrComment(lines[size_t(first - 2)]) &&
         lines[size_t(first - 2)].find_first_not_of(" \t") != std::string::npos)
    --first;
  // Erasing 0-based [first - 1, last) removes 1-based lines first to last inclusive.
  lines.erase(lines.begin() + first - 1, lines.begin() + last);
  // One blank line where two would meet.
  if (first >= 2 && size_t(first - 1) < lines.size() && lines[size_t(first - 2)].empty() &&
      lines[size_t(first - 1)].empty())
    lines.erase(lines.begin() + first - 1);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  text_ = JoinLines(lines);
  Parse();
}

// Edits stay in text_ until Save. A SettingsError from ReplaceFile is rethrown as a ProjectError.
void ProjectFile::Save() {
  try {
    ReplaceFile(path_, "the project file", text_.data(), text_.size());
  } catch (const SettingsError& e) {
    throw ProjectError(e.what());
  }
}

std::string ProjectFile::TomlString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04X", u);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// A key is bare only when it is non-empty and made of letters, digits, '_' or '-'. Otherwise it is
// quoted, so "a b" becomes "\"a b\"" and the empty key becomes "\"\"".
std::string ProjectFile::TomlKey(const std::string& key) {
  bool bare = !key.empty();
  for (char c : key) bare = bare && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
  return bare ? key : TomlString(key);
}

// Each NAME=VALUE splits at its first '=' and the value is always quoted, which ReadDevice
// accepts. {"a=1.5"} gives { a = "1.5" }, and an empty list gives {}.
std::string InputsValue(const std::vector<std::string>& inputs) {
  std::string out = "{";
  for (const auto& input : inputs) {
    const auto at = input.find('=');
    out += std::string(out.size() > 1 ? ", " : " ") + ProjectFile::TomlKey(input.substr(0, at)) + " = " +
           ProjectFile::TomlString(input.substr(at + 1));
  }
  return out + (inputs.empty() ? "}" : " }");
}

// Both keys are always written, even an empty ports text, which ReadDevice keeps without parsing.
std::string HardwareValue(const HardwareSpec& hardware) {
  return "{ ports = " + ProjectFile::TomlString(hardware.ports) +
         ", allow_system_ports = " + (hardware.allowSystemPorts ? "true" : "false") + " }";
}

// Every scalar key is written out, defaults included. Hardware is chosen over inputs, since
// ReadDevice refuses both together. [device.properties] is written even when empty, so SetProperty
// later finds a section to add to.
std::string DeviceBlock(const DeviceSpec& device) {
  std::string block = "[[device]]\n";
  block += "name = " + ProjectFile::TomlString(device.name) + "\n";
  block += "board = " + ProjectFile::TomlString(device.board) + "\n";
  block += "build = " + ProjectFile::TomlString(device.build) + "\n";
  block += "cycle_ms = " + std::to_string(device.cycleMs) + "\n";
  block += "unit = " + std::to_string(device.unit) + "\n";
  if (device.hardware)
    block += "hardware = " + HardwareValue(*device.hardware) + "\n";
  else if (!device.inputs.empty())
    block += "inputs = " + InputsValue(device.inputs) + "\n";
  block += "[device.properties]\n";
  for (const auto& [name, text] : device.properties)
    block += ProjectFile::TomlKey(name) + " = " + ProjectFile::TomlString(text) + "\n";
  return block;
}

}  // namespace varnhost::runtime
