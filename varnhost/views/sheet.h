// What varnhost show says of a driver, gathered once from its entry points: the text of show, its
// JSON document and the board sheet (Markdown, what an integrator needs to map a board into the
// host) are views of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "varnhost/core/channels.h"

namespace varnhost {

struct DriverSheet {
  std::string path, file, flavour;
  size_t exports = 0;
  std::string helpTopic;
  int helpContext = 0;
  // What SvrGetDevInfo says, when it says anything (configuration builds): the device's name and
  // its two runtime files.
  struct Device {
    std::string name;
    std::vector<std::string> files;
  };
  std::optional<Device> device;
  std::optional<std::string> board;  // the word of the simulated board the driver is for
  // The board's files as shipped, in the order of the board list: each with its build
  // ("configuration", "x86 runtime", "ARM runtime").
  struct Shipped {
    std::string file, build;
  };
  std::vector<Shipped> shipped;
  struct Property {
    std::string name;
    bool choice = false;
    std::string value;  // the shown text
    std::vector<std::string> choices;
    std::vector<std::string> notes;  // by choice: what it really does where its text says otherwise
    // Where the builds name the property differently: the configuration build's name and the
    // runtime builds'.
    std::optional<std::pair<std::string, std::string>> buildNames;
  };
  std::vector<Property> properties;
  std::vector<ChannelRow> channels;
  const char* registers = nullptr;  // the board's register map, when the board is known
  // Which property each stored settings word holds (nothing: no property); gathered for the JSON
  // document and the board sheet only.
  std::vector<std::optional<std::string>> settingsOrder;
  // One pass with every channel enabled, on the virtual clock.
  struct Pass {
    std::string where;              // "floating bus", "tavrel board"
    std::map<uint32_t, int> waits;  // milliseconds: how many
    uint64_t waitsMs = 0;
    int accesses = 0;
  } pass;
};

void PrintSheet(const DriverSheet& sheet, std::ostream& out);  // the tables of varnhost show
nlohmann::json SheetJson(const DriverSheet& sheet);            // varnhost show --json
std::string BoardSheet(const DriverSheet& sheet);              // Markdown

// The comment a board's driver source opens with (what the board is, its registers as offsets from
// the base address), or nullptr for a board word this varnhost was not built with.
const char* BoardRegisterMap(const std::string& word);

}  // namespace varnhost
