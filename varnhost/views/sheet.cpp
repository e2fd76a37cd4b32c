/*
 * Renders one DriverSheet three ways: PrintSheet writes the terminal tables of show, SheetJson
 * builds the JSON document and BoardSheet returns Markdown. The three share the same helpers, so a
 * shipped file's other name, a property's name in the other builds and the help context in hex
 * come out alike in each view. BoardSheet also looks up the simulated board to choose which
 * channels its Modbus map serves as outputs. BoardRegisterMap returns the register text compiled
 * in for a board word.
 */
#include "varnhost/views/sheet.h"

#include <cstdio>
#include <sstream>

#include "varnhost/sim/board.h"
#include "varnhost/views/servemap.h"
#include "varnhost/views/table.h"

namespace varnhost {
namespace {

// Eight upper-case hex digits after 0x, so 255 gives "0x000000FF"; the 16-byte buffer holds those
// ten characters and the terminator.
std::string Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

const char* KindOf(const DriverSheet::Property& p) { return p.choice ? "choice" : "text"; }

// A Markdown table cell: pipes escaped, line breaks as spaces, empty cells as a dash.
std::string Cell(const std::string& text) {
  std::string cell;
  for (char c : text) {
    if (c == '|')
      cell += "\\|";
    else if (c == '\n')
      cell += ' ';
    else
      cell += c;
  }
  // The emptiness test comes after escaping, so only an empty input gives the dash; a text made
  // only of line breaks gives spaces instead.
  return cell.empty() ? "—" : cell;
}

// An empty text gives a bare dash without backticks; any other is escaped and then quoted, so
// "a|b" gives `a\|b`.
std::string Code(const std::string& text) { return text.empty() ? "—" : "`" + Cell(text) + "`"; }

// The name the device information gives the shipped file, where it gives another: its second
// runtime file is the x86 runtime build's.
std::string NamedOtherwise(const DriverSheet& s, const DriverSheet::Shipped& shipped) {
  // Only the x86 runtime build is compared, and only when the device information lists at least
  // two files, so reading files[1] stays in range; every other case returns the empty string,
  // which callers read as no other name.
  if (!s.device || s.device->files.size() < 2 || shipped.build != "x86 runtime") return "";
  return s.device->files[1] != shipped.file ? s.device->files[1] : "";
}

// "configuration build" for a property shown by a runtime build, and the other way round.
std::string OtherBuildsName(const DriverSheet::Property& p, std::string& which) {
  // With no build names the result is empty and which is left as it was; callers read which only
  // when the result is not empty.
  if (!p.buildNames) return "";
  // A shown name equal to the configuration build's name marks the configuration build, so the
  // runtime name comes back; for buildNames {"Range", "Span"} and name "Span", which is
  // "configuration build" and the result is "Range".
  const bool configuration = p.name == p.buildNames->first;
  which = configuration ? "runtime builds" : "configuration build";
  return configuration ? p.buildNames->second : p.buildNames->first;
}

}  // namespace

const char* BoardRegisterMap(const std::string& word) {
  struct Map {
    const char* word;
    const char* text;
  };
  // Built once, from one {word, text} entry per VARN_BOARD_MAP line of the included list.
  static const Map maps[] = {
#define VARN_BOARD_MAP(word, text) {word, text},
#include "varn/board_maps.inc"
#undef VARN_BOARD_MAP
  };
  // A linear search by string; the first matching entry wins, and an unknown word falls through to
  // nullptr.
  for (const Map& m : maps)
    if (word == m.word) return m.text;
  return nullptr;
}

void PrintSheet(const DriverSheet& s, std::ostream& out) {
  out << s.path << ": " << s.flavour << " build, " << s.exports << " entry points exported\n\n";
  out << "help topic \"" << s.helpTopic << "\", context " << Hex32(uint32_t(s.helpContext)) << "\n";
  // Reads files[0] and files[1] directly, so the device information is expected to hold at least
  // two runtime files here.
  if (s.device)
    out << "device \"" << s.device->name << "\", runtime files \"" << s.device->files[0] << "\" and \""
        << s.device->files[1] << "\"\n";
  else
    out << "runtime build: no device information\n";
  // With nothing shipped the whole "shipped as" line is left out.
  if (!s.shipped.empty()) {
    out << "shipped as";
    for (size_t i = 0; i < s.shipped.size(); ++i) {
      const std::string other = NamedOtherwise(s, s.shipped[i]);
      out << (i == 0 ? " " : ", ") << s.shipped[i].file << " (" << s.shipped[i].build << " build"
          << (other.empty() ? "" : "; the device information names it \"" + other + "\"") << ")";
    }
    out << "\n";
  }

  TextTable properties{{"#", "property", "kind", "shown value", "choices"}, {}};
  for (size_t i = 0; i < s.properties.size(); ++i) {
    const DriverSheet::Property& p = s.properties[i];
    std::string choices;
    // Choices are joined with " | ", with no separator before the first.
    for (const auto& c : p.choices) choices += (choices.empty() ? "" : " | ") + c;
    std::string which;
    const std::string other = OtherBuildsName(p, which);
    properties.rows.push_back({std::to_string(i), p.name + (other.empty() ? "" : " (" + which + ": " + other + ")"),
                               KindOf(p), p.value, choices});
  }
  out << "\nproperties\n";
  properties.Print(out);
  bool noted = false;
  for (const DriverSheet::Property& p : s.properties)
    for (size_t c = 0; c < p.notes.size() && c < p.choices.size(); ++c) {
      if (p.notes[c].empty()) continue;
      if (!noted) out << "\nwhat these choices do (their codes stay as stored settings have them)\n";
      noted = true;
      out << "  " << p.name << " \"" << p.choices[c] << "\": " << p.notes[c] << "\n";
    }

  TextTable channels{{"index", "channel", "kind", "unit"}, {}};
  for (size_t i = 0; i < s.channels.size(); ++i)
    channels.rows.push_back(
        {std::to_string(i), s.channels[i].name, ChannelKindName(s.channels[i].kind), s.channels[i].unit});
  out << "\nchannels (" << s.channels.size() << ")\n";
  channels.Print(out);

  std::string list;
  // std::map walks the waits in ascending milliseconds, so {10: 3, 50: 1} gives "3 of 10 ms, 1 of
  // 50 ms".
  for (const auto& [ms, count] : s.pass.waits)
    list += (list.empty() ? "" : ", ") + std::to_string(count) + " of " + std::to_string(ms) + " ms";
  out << "\none pass, every channel enabled (" << s.pass.where << ", virtual clock): " << s.pass.waitsMs
      << " ms of waits" << (list.empty() ? "" : " (" + list + ")") << ", " << s.pass.accesses << " bus accesses\n";
  out << "  the host's cycle must be longer than that; each wait takes at least its time on a target\n";
}

nlohmann::json SheetJson(const DriverSheet& s) {
  using Json = nlohmann::json;
  // Absent optional values become JSON null instead of missing keys, so every document carries the
  // same keys.
  Json doc = {{"driver", s.path}, {"file", s.file}, {"flavour", s.flavour}, {"exports", s.exports}};
  doc["help"] = {{"topic", s.helpTopic}, {"context", s.helpContext}, {"context_hex", Hex32(uint32_t(s.helpContext))}};
  doc["device"] = s.device ? Json{{"name", s.device->name}, {"files", s.device->files}} : Json();
  doc["board"] = s.board ? Json(*s.board) : Json();
  // Each list starts as an explicit array so an empty one serializes as [] rather than null.
  doc["shipped"] = Json::array();
  for (const auto& f : s.shipped) {
    const std::string other = NamedOtherwise(s, f);
    doc["shipped"].push_back(
        {{"file", f.file}, {"build", f.build}, {"device_info_name", other.empty() ? Json() : Json(other)}});
  }
  doc["properties"] = Json::array();
  for (size_t i = 0; i < s.properties.size(); ++i) {
    const DriverSheet::Property& p = s.properties[i];
    Json notes = Json::array();
    // An empty note becomes null in its place, so choice_notes keeps the indexes of choices.
    for (const auto& n : p.notes) notes.push_back(n.empty() ? Json() : Json(n));
    doc["properties"].push_back(
        {{"index", i},
         {"name", p.name},
         {"kind", KindOf(p)},
         {"value", p.value},
         {"choices", Json(p.choices)},
         {"choice_notes", notes},
         {"build_names",
          p.buildNames ? Json{{"configuration", p.buildNames->first}, {"runtime", p.buildNames->second}} : Json()}});
  }
  doc["channels"] = Json::array();
  for (size_t i = 0; i < s.channels.size(); ++i) {
    const ChannelRow& c = s.channels[i];
    doc["channels"].push_back(
        {{"index", i}, {"name", c.name}, {"kind", ChannelKindName(c.kind)}, {"kind_code", c.kind}, {"unit", c.unit}});
  }
  doc["registers"] = s.registers != nullptr ? Json(s.registers) : Json();
  doc["settings_order"] = Json::array();
  // The word index is the position in settingsOrder; a word that holds no property gets a null
  // property.
  for (size_t w = 0; w < s.settingsOrder.size(); ++w)
    doc["settings_order"].push_back(
        {{"word", w}, {"property", s.settingsOrder[w] ? Json(*s.settingsOrder[w]) : Json()}});
  Json waits = Json::array();
  for (const auto& [ms, count] : s.pass.waits) waits.push_back({{"ms", ms}, {"count", count}});
  doc["pass"] = {
      {"where", s.pass.where}, {"waits_ms", s.pass.waitsMs}, {"waits", waits}, {"accesses", s.pass.accesses}};
  return doc;
}

std::string BoardSheet(const DriverSheet& s) {
  std::ostringstream out;
  // The title falls back to the driver's file name when there is no device information.
  out << "# " << (s.device ? s.device->name : s.file) << "\n\n";
  out << "Generated by `varnhost show --markdown` from `" << s.file << "` (" << s.flavour << " build)";
  if (s.board) out << " and the simulated `" << *s.board << "` board";
  out << ".\n\n";
  if (s.device) {
    out << "Device \"" << s.device->name << "\"; runtime files";
    for (const auto& f : s.device->files) out << " `" << f << "`";
    out << " as its device information names them. ";
  }
  out << "Help topic `" << s.helpTopic << "`, context `" << Hex32(uint32_t(s.helpContext)) << "`.\n\n";
  if (!s.shipped.empty()) {
    out << "Shipped files:";
    for (size_t i = 0; i < s.shipped.size(); ++i) {
      const std::string other = NamedOtherwise(s, s.shipped[i]);
      out << (i == 0 ? " " : ", ") << "`" << s.shipped[i].file << "` (" << s.shipped[i].build << " build"
          << (other.empty() ? "" : "; the device information names it `" + other + "`") << ")";
    }
    out << ".\n\n";
  }

  out << "## Properties\n\nIn the order the host passes them back to `SvrSetProperty`, named as this build names "
         "them (another build's name, where it differs, under it). A note beside a choice says what it really "
         "does where its text says otherwise; the stored codes stay as they are.\n\n";
  out << "| # | property | kind | default | choices |\n| --- | --- | --- | --- | --- |\n";
  for (size_t i = 0; i < s.properties.size(); ++i) {
    const DriverSheet::Property& p = s.properties[i];
    std::string choices;
    // All of a property's choices share one cell, separated by <br>; a note is appended after an
    // em dash only where one exists at the same index.
    for (size_t c = 0; c < p.choices.size(); ++c)
      choices += (choices.empty() ? "" : "<br>") + Code(p.choices[c]) +
                 (c < p.notes.size() && !p.notes[c].empty() ? " — " + Cell(p.notes[c]) : "");
    std::string which;
    const std::string other = OtherBuildsName(p, which);
    out << "| " << i << " | " << Cell(p.name) << (other.empty() ? "" : "<br>(" + which + ": " + Code(other) + ")")
        << " | " << KindOf(p) << " | " << Code(p.value) << " | " << (choices.empty() ? "—" : choices) << " |\n";
  }

  out << "\n## Channels\n\nThe index addresses the enable flags, the value array and the write command "
         "`VARN_WRITE(index=value)`.\n\n";
  out << "| index | channel | kind | unit |\n| --- | --- | --- | --- |\n";
  for (size_t i = 0; i < s.channels.size(); ++i)
    out << "| " << i << " | " << Cell(s.channels[i].name) << " | " << ChannelKindName(s.channels[i].kind) << " | "
        << Cell(s.channels[i].unit) << " |\n";

  out << "\n## Modbus map\n\nWhat `varnhost serve` offers a Modbus client: " << kModbusMapRule
      << ". A bit is 1 when the value's magnitude is at least 1.\n\n";
  out << "| index | coil / discrete input | input / holding registers | write | channel |\n"
         "| --- | --- | --- | --- | --- |\n";
  // Looked up only when the sheet names a board; otherwise nullptr goes to sim::TakesWrite.
  const sim::BoardType* board = s.board ? sim::FindBoardType(*s.board) : nullptr;
  // The bit address equals the channel index and the register pair sits at 2 x index, so channel 3
  // shows 3 and 6–7; ServedKind lets an input the board takes writes for show an output's write.
  for (size_t i = 0; i < s.channels.size(); ++i)
    out << "| " << i << " | " << i << " | " << 2 * i << "–" << 2 * i + 1 << " | "
        << Cell(ModbusWriteOf(ServedKind(s.channels[i].kind, sim::TakesWrite(board, s.channels[i].name)))) << " | "
        << Cell(s.channels[i].name) << " |\n";

  out << "\n## Register map\n\n";
  // The register text goes in verbatim, and the closing fence follows it directly, so the text is
  // expected to end with a line break.
  if (s.registers != nullptr)
    out << "Offsets from the base address.\n\n```text\n" << s.registers << "```\n";
  else
    out << "Not known to this varnhost.\n";

  out << "\n## Stored settings\n\n";
  if (s.settingsOrder.empty()) {
    out << "The driver stores nothing in the host's settings bytes.\n";
  } else {
    out << "The settings bytes the host keeps for the device: 32-bit little-endian words, no header, in "
           "this order.\n\n| word | byte offset | property |\n| --- | --- | --- |\n";
    // Each word is 32 bits, so the byte offset is 4 x word: word 3 starts at byte 12.
    for (size_t w = 0; w < s.settingsOrder.size(); ++w)
      out << "| " << w << " | " << 4 * w << " | "
          << (s.settingsOrder[w] ? Cell(*s.settingsOrder[w]) : "(not a property)") << " |\n";
  }
  out << "\n## One acquisition pass\n\nEvery channel enabled, default settings, " << s.pass.where
      << ", virtual clock: " << s.pass.waitsMs << " ms of waits and " << s.pass.accesses
      << " bus accesses. The host's cycle must be longer than the waits.\n";
  return out.str();
}

}  // namespace varnhost
