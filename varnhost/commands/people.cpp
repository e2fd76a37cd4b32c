// varnhost show and varnhost run: a driver as a person looks at it.
#include "varnhost/commands/people.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "varnhost/core/configure.h"
#include "varnhost/core/host.h"
#include "varnhost/core/textcodec.h"
#include "varnhost/sim/boards.h"
#include "varnhost/views/liveview.h"
#include "varnhost/views/sheet.h"
#include "varnhost/views/vcd.h"

namespace varnhost {
namespace {

// Prints a header, a rule of dashes and the rows, each column padded to its widest cell plus two
// spaces; the last cell of a row gets no padding.
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;

  void Print(std::ostream& out) const {
    // Only as many columns as the header has are measured.
    std::vector<int> widths(header.size(), 0);
    auto measure = [&](const std::vector<std::string>& row) {
      for (size_t c = 0; c < row.size() && c < widths.size(); ++c)
        widths[c] = std::max(widths[c], DisplayWidth(row[c]));
    };
    measure(header);
    for (const auto& row : rows) measure(row);
    auto line = [&](const std::vector<std::string>& row) {
      std::string text;
      for (size_t c = 0; c < row.size(); ++c) {
        text += row[c];
        // Pads to the column's width plus two. Example: a column 5 wide and a cell "ab" give 5
        // spaces after it.
        if (c + 1 < row.size()) text += std::string(size_t(widths[c] - DisplayWidth(row[c]) + 2), ' ');
      }
      out << "  " << text << "\n";
    };
    line(header);
    std::vector<std::string> rule;
    // Each dash run is exactly its column's width, so the rule lines up under the header.
    for (int w : widths) rule.push_back(std::string(size_t(w), '-'));
    line(rule);
    for (const auto& row : rows) line(row);
  }
};

// Under --hardware the driver's port instructions reach the machine untrapped.
constexpr const char* kUnseen = "port accesses are not seen under --hardware";

// Eight upper-case hex digits after 0x: 255 gives "0x000000FF".
std::string Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// When there is no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path comes back;
// "a/b.so" gives "b.so".
std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The simulated board a driver file is for: the one named, else the board whose file it is by the
// board list, else the board of a runtime file name the driver reports.
const sim::BoardType* BoardOf(const std::string& named, const std::vector<std::string>& fileNames) {
  // A named board is looked up alone; the file names are consulted only when no name was given.
  if (!named.empty()) return sim::FindBoardType(named);
  for (const auto& file : fileNames)
    if (const sim::BoardType* type = sim::BoardTypeOfFile(file)) return type;
  return nullptr;
}

std::string UnitOf(const sim::BoardType* type, const std::string& channel, int kind) {
  // Kinds 1 and -1 are single bits whatever the board.
  if (kind == 1 || kind == -1) return "bit";
  std::string name;  // the name without its numbers: "AD3输入" is an "AD输入"
  for (char c : channel)
    if (c < '0' || c > '9') name += c;
  if (type != nullptr)
    for (const auto& [start, unit] : type->units)
      if (name.rfind(start, 0) == 0) return unit;
  // Empty when there is no board or no start matches.
  return "";
}

// A double for a JSON document: finite as a number, else "nan", "inf" or "-inf".
nlohmann::json NumberJson(double v) {
  // JSON has no NaN or infinity, so those go out as the text ChannelValueText gives them.
  if (std::isfinite(v)) return v;
  return ChannelValueText(v);
}

// What one pass waits and how often it reaches the bus.
struct PassWaits {
  // Wait length in milliseconds to how many times the pass asked for it, ordered from shortest.
  std::map<uint32_t, int> waits;  // milliseconds: how many
  uint64_t total = 0;
  // Every bus event that is not a sleep counts as an access.
  int accesses = 0;
};

// All work of show, run and bench for one text character type; only static members, no shared
// state. The entry functions pick char for the Configuration flavour and char16_t otherwise.
template <class Ch>
struct Person {
  using Codec = varnhost::Codec<Ch>;
  using Text = varn::BasicCString<Ch>;
  using Texts = varn::BasicCStringArray<Ch>;

  static std::vector<std::string> Utf8(const Texts& texts) { return Utf8Texts(texts); }

  // What one pass waits, on the virtual clock: configured with the shown texts and the --set ones,
  // started, then one pass with every channel enabled. The host's cycle must be longer than this.
  static PassWaits OnePass(const DriverLibrary& library, const ShowOptions& options) {
    // Each call builds its own bus and device, so the measured pass is unaffected by any other
    // device in the same command.
    Bus bus(Clock::Mode::Virtual);
    // An empty board name leaves a floating bus.
    if (!options.board.empty()) bus.SetBoard(sim::MakeBoard(options.board, {}));
    HostDevice<Ch> device(library, bus);
    varn::CArray<int> enabled = ConfigureAndStart(device, options.sets);
    // Drops the events of configuration and start, so only the pass's are counted.
    bus.TakeEvents();
    device.CollectDevData(enabled);
    PassWaits pass;
    for (const BusEvent& e : bus.TakeEvents()) {
      if (e.kind == BusEvent::Kind::Sleep) {
        ++pass.waits[e.value];
        pass.total += e.value;
      } else {
        ++pass.accesses;
      }
    }
    // The device is released once the pass is counted.
    device.Release();
    return pass;
  }

  static std::string PassWhere(const ShowOptions& options) {
    return options.board.empty() ? "floating bus" : options.board + " board";
  }

  static void ShowPassWaits(const DriverLibrary& library, const ShowOptions& options, std::ostream& out) {
    const PassWaits pass = OnePass(library, options);
    std::string list;
    // Builds text such as "2 of 5 ms, 1 of 10 ms", shortest first.
    for (const auto& [ms, count] : pass.waits)
      list += (list.empty() ? "" : ", ") + std::to_string(count) + " of " + std::to_string(ms) + " ms";
    out << "\none pass, every channel enabled (" << PassWhere(options) << ", virtual clock): " << pass.total
        << " ms of waits" << (list.empty() ? "" : " (" + list + ")") << ", " << pass.accesses << " bus accesses\n";
    out << "  the host's cycle must be longer than that; each wait takes at least its time on a target\n";
  }

  // The settings words the driver keeps in the host's archive, configured with the shown texts and
  // property index (if any) set to text.
  static std::vector<int32_t> StoredWords(const DriverLibrary& library, int index, const std::string& text) {
    // A fresh device each call: properties fetched, one replaced, set, then InitDevSet, and the
    // archive read back as 32-bit words.
    Bus bus(Clock::Mode::Virtual);
    HostDevice<Ch> device(library, bus);
    Texts names, texts;
    varn::CByteArray kinds;
    device.GetProperty(names, texts, kinds);
    // An index of -1 keeps every shown text, giving the baseline.
    if (index >= 0) texts[index] = Text(Codec::FromUtf8(text));
    device.SetProperty(names, texts);
    device.InitDevSet();
    // Whole words only: a 10-byte archive gives 2 words and its last 2 bytes are left out.
    std::vector<int32_t> words(size_t(device.archive.GetSize() / 4));
    // Skipped when empty, so data() is never handed to memcpy with nothing to copy.
    if (!words.empty()) std::memcpy(words.data(), device.archive.bytes.GetData(), words.size() * 4);
    device.Release();
    return words;
  }

  // Which property each stored word holds: each property in turn set to other texts (another choice,
  // other numbers) until a word changes.
  static nlohmann::json SettingsOrder(const DriverLibrary& library, const nlohmann::json& properties) {
    // Baseline words with every property at its shown text; each probe below is compared against
    // it.
    const std::vector<int32_t> base = StoredWords(library, -1, "");
    std::vector<std::string> owner(base.size());
    size_t used = 0;
    // used is one past the last nonzero baseline word: {5, 0, 3, 0, 0} gives 3. Trailing zero
    // words stay out unless some property changes them.
    for (size_t i = 0; i < base.size(); ++i)
      if (base[i] != 0) used = i + 1;
    for (const auto& p : properties) {
      std::vector<std::string> tries;
      for (const auto& c : p["choices"]) tries.push_back(c.get<std::string>());
      // The property's own choices are tried first, then fixed numbers; a try equal to the shown
      // value is skipped.
      for (const char* t : {"1", "2", "3", "7", "10", "100"}) tries.push_back(t);
      for (const auto& t : tries) {
        if (t == p["value"].get<std::string>()) continue;
        const auto words = StoredWords(library, p["index"].get<int>(), t);
        bool changed = false;
        // Only the words both arrays have are compared.
        for (size_t w = 0; w < words.size() && w < base.size(); ++w) {
          if (words[w] == base[w]) continue;
          // The first property to change a word keeps it; one property can own several words.
          if (owner[w].empty()) owner[w] = p["name"].get<std::string>();
          used = std::max(used, w + 1);
          changed = true;
        }
        // One text that changed a word is enough; the next property is probed.
        if (changed) break;
      }
    }
    nlohmann::json order = nlohmann::json::array();
    for (size_t w = 0; w < used; ++w)
      order.push_back({{"word", w}, {"property", owner[w].empty() ? nlohmann::json() : nlohmann::json(owner[w])}});
    return order;
  }

  // What show says, as one document: the source of --json and of the board sheet.
  static nlohmann::json Model(const DriverLibrary& library, const ShowOptions& options) {
    // Builds the facts show prints, plus the board, its register map, which property each stored
    // word holds and what one pass waits, as one JSON object.
    Bus bus(Clock::Mode::Virtual);
    HostDevice<Ch> device(library, bus);
    nlohmann::json doc = {{"driver", library.Path()},
                          {"file", Basename(library.Path())},
                          {"flavour", FlavourName(library.GetFlavour())},
                          {"exports", library.Elf().exports.size()}};
    Text topic;
    int context = 0;
    device.DoHelp(topic, context);
    doc["help"] = {
        {"topic", Codec::ToUtf8(topic.Text())}, {"context", context}, {"context_hex", Hex32(uint32_t(context))}};
    Text name, file0, file1;
    int first = 0, second = 0;
    // The library path is always a candidate; the runtime files are added when the driver reports
    // them.
    std::vector<std::string> files = {library.Path()};
    doc["device"] = nullptr;
    // A nonzero result for file 0 means the driver has device information; a second call fetches
    // file 1. Otherwise "device" stays null.
    if (device.GetDevInfo(name, first, second, 0, file0) != 0) {
      device.GetDevInfo(name, first, second, 1, file1);
      doc["device"] = {{"name", Codec::ToUtf8(name.Text())},
                       {"files", {Codec::ToUtf8(file0.Text()), Codec::ToUtf8(file1.Text())}}};
      files.push_back(Codec::ToUtf8(file0.Text()));
      files.push_back(Codec::ToUtf8(file1.Text()));
    }
    const sim::BoardType* type = BoardOf(options.board, files);
    doc["board"] = type != nullptr ? nlohmann::json(type->word) : nlohmann::json();

    Texts names, texts;
    varn::CByteArray kinds;
    device.GetProperty(names, texts, kinds);
    const auto propertyNames = Utf8(names), shown = Utf8(texts);
    doc["properties"] = nlohmann::json::array();
    for (size_t i = 0; i < propertyNames.size(); ++i) {
      // Kind 1 marks a choice property; properties beyond the kinds array count as text.
      const bool choice = int(i) < kinds.GetSize() && kinds[int(i)] == 1;
      nlohmann::json choices = nlohmann::json::array();
      if (choice) {
        Texts list;
        device.EnumPropertyValue(names[int(i)], list);
        for (const auto& c : Utf8(list)) choices.push_back(c);
      }
      doc["properties"].push_back({{"index", i},
                                   {"name", propertyNames[i]},
                                   {"kind", choice ? "choice" : "text"},
                                   {"value", i < shown.size() ? shown[i] : ""},
                                   {"choices", choices}});
    }
    Texts channelNames;
    varn::CArray<int> channelKinds;
    device.GetChannel(channelNames, channelKinds);
    doc["channels"] = nlohmann::json::array();
    // Each channel's index is its position in the array.
    for (const ChannelRow& row : Rows(channelNames, channelKinds, type))
      doc["channels"].push_back({{"index", doc["channels"].size()},
                                 {"name", row.name},
                                 {"kind", ChannelKindName(row.kind)},
                                 {"kind_code", row.kind},
                                 {"unit", row.unit}});
    // Released before SettingsOrder and OnePass, which each build their own devices on their own
    // buses.
    device.Release();
    // A register map is looked up only for a known board; otherwise null.
    const char* map = type != nullptr ? BoardRegisterMap(type->word) : nullptr;
    doc["registers"] = map != nullptr ? nlohmann::json(map) : nlohmann::json();
    doc["settings_order"] = SettingsOrder(library, doc["properties"]);
    const PassWaits pass = OnePass(library, options);
    nlohmann::json waits = nlohmann::json::array();
    for (const auto& [ms, count] : pass.waits) waits.push_back({{"ms", ms}, {"count", count}});
    doc["pass"] = {
        {"where", PassWhere(options)}, {"waits_ms", pass.total}, {"waits", waits}, {"accesses", pass.accesses}};
    return doc;
  }

  // Name, kind and unit per channel; a channel beyond the kinds array gets kind 0.
  static std::vector<ChannelRow> Rows(const Texts& names, const varn::CArray<int>& kinds, const sim::BoardType* type) {
    std::vector<ChannelRow> rows;
    const auto cn = Utf8(names);
    for (size_t i = 0; i < cn.size(); ++i) {
      const int kind = int(i) < kinds.GetSize() ? kinds[int(i)] : 0;
      rows.push_back({cn[i], kind, UnitOf(type, cn[i], kind)});
    }
    return rows;
  }

  // Prints the driver's build, help, device information, properties and channels, then one pass's
  // waits on a separate device.
  static void Show(const DriverLibrary& library, const ShowOptions& options, std::ostream& out) {
    Bus bus(Clock::Mode::Virtual);
    HostDevice<Ch> device(library, bus);
    out << library.Path() << ": " << FlavourName(library.GetFlavour()) << " build, " << library.Elf().exports.size()
        << " entry points exported\n\n";
    Text topic;
    int context = 0;
    device.DoHelp(topic, context);
    out << "help topic \"" << Codec::ToUtf8(topic.Text()) << "\", context " << Hex32(uint32_t(context)) << "\n";
    Text name, file0, file1;
    int first = 0, second = 0;
    std::vector<std::string> files = {library.Path()};
    // Same two-call pattern as Model: file 1 is fetched only when the call for file 0 returns
    // nonzero.
    if (device.GetDevInfo(name, first, second, 0, file0) != 0) {
      device.GetDevInfo(name, first, second, 1, file1);
      files.push_back(Codec::ToUtf8(file0.Text()));
      files.push_back(Codec::ToUtf8(file1.Text()));
      out << "device \"" << Codec::ToUtf8(name.Text()) << "\", runtime files \"" << Codec::ToUtf8(file0.Text())
          << "\" and \"" << Codec::ToUtf8(file1.Text()) << "\"\n";
    } else {
      out << "runtime build: no device information\n";
    }

    Texts names, texts;
    varn::CByteArray kinds;
    device.GetProperty(names, texts, kinds);
    Table properties{{"#", "property", "kind", "shown value", "choices"}, {}};
    const auto propertyNames = Utf8(names), shown = Utf8(texts);
    for (size_t i = 0; i < propertyNames.size(); ++i) {
      const bool choice = int(i) < kinds.GetSize() && kinds[int(i)] == 1;
      std::string choices;
      if (choice) {
        Texts list;
        device.EnumPropertyValue(names[int(i)], list);
        // Choices are joined with " | ".
        for (const auto& c : Utf8(list)) choices += (choices.empty() ? "" : " | ") + c;
      }
      properties.rows.push_back(
          {std::to_string(i), propertyNames[i], choice ? "choice" : "text", i < shown.size() ? shown[i] : "", choices});
    }
    out << "\nproperties\n";
    properties.Print(out);

    Texts channelNames;
    varn::CArray<int> channelKinds;
    device.GetChannel(channelNames, channelKinds);
    Table channels{{"index", "channel", "kind", "unit"}, {}};
    // The board for units comes from the name given, else from the library and runtime file names.
    const auto rows = Rows(channelNames, channelKinds, BoardOf(options.board, files));
    for (size_t i = 0; i < rows.size(); ++i)
      channels.rows.push_back({std::to_string(i), rows[i].name, ChannelKindName(rows[i].kind), rows[i].unit});
    out << "\nchannels (" << rows.size() << ")\n";
    channels.Print(out);
    device.Release();
    ShowPassWaits(library, options, out);
  }

  // Lists writes and waits only; reads (In events) are not shown.
  static void PrintWrites(const std::vector<BusEvent>& events, std::ostream& out) {
    for (const BusEvent& e : events) {
      if (e.kind == BusEvent::Kind::Out)
        out << "    out" << e.width << " port " << sim::Hex(e.port) << " <- " << sim::Hex(e.value) << "\n";
      else if (e.kind == BusEvent::Kind::Sleep)
        out << "    wait " << e.value << " ms\n";
    }
  }

  // Configures the driver as the host would, starts it, applies any write commands, then collects
  // options.cycles cycles, shown live, as a grid per cycle or as one JSON document; a VCD trace is
  // written last when asked for.
  static int Run(const DriverLibrary& library, const RunOptions& options, std::ostream& out) {
    // The real clock when asked for, and always on the hardware.
    Bus bus(options.realClock || options.hardware ? Clock::Mode::Real : Clock::Mode::Virtual);
    if (options.hardware) {
      bus.UseRealPorts(std::nullopt);
    } else {
      // Off the hardware the named board is simulated, with the given base and inputs.
      sim::BoardSetup setup;
      setup.base = options.base;
      setup.inputs = options.inputs;
      bus.SetBoard(sim::MakeBoard(options.board, setup));
    }
    // Bus events are kept for the trace only when a VCD file is wanted.
    if (!options.vcdPath.empty()) bus.KeepTrace();
    HostDevice<Ch> device(library, bus);
    // Room for 128 values at first; grown at the channel count below if that is larger.
    device.values.SetSize(128);
    // On a terminal the channel table is redrawn in place; JSON, other outputs and runs on the real
    // ports (whose accesses go unseen, as each cycle's line says) get every cycle.
    const bool live = !options.json && !options.once && !options.hardware && isatty(STDOUT_FILENO) == 1;
    // With JSON all text goes to a discarded stream, so standard output carries the single JSON
    // line alone.
    std::ostringstream discard;
    std::ostream& text = options.json ? discard : out;
    nlohmann::json doc = {{"driver", library.Path()},
                          {"flavour", FlavourName(library.GetFlavour())},
                          {"board", options.hardware ? nlohmann::json() : nlohmann::json(options.board)},
                          {"clock", options.realClock || options.hardware ? "real" : "virtual"}};

    // Configuration, as the host's configuration environment does it.
    Texts names, texts;
    varn::CByteArray kinds;
    device.GetProperty(names, texts, kinds);
    const auto propertyNames = Utf8(names);
    // Stays empty unless real ports were granted; later output keys off it.
    std::optional<PortRange> granted;
    try {
      // The --set texts are applied before the port range is worked out, so BoardRange sees the
      // settings as they will be.
      ApplySets(options.sets, names, texts);
      if (options.hardware) {
        granted = options.ports ? *options.ports : BoardRange(library.Path(), propertyNames, Utf8(texts));
        // Ports are granted first, then the bus is pointed at exactly that range.
        GrantPorts(*granted, options.allowSystemPorts);
        bus.UseRealPorts(granted);
      }
    } catch (...) {
      // Refused before the device was set: the settings the property lists made are given back.
      try {
        // Any error from Release is swallowed so the original exception is the one rethrown.
        device.Release();
      } catch (const std::exception&) {
      }
      throw;
    }
    // Drains earlier events so those printed below are SetProperty's alone.
    bus.TakeEvents();
    device.SetProperty(names, texts);
    if (granted)
      text << library.Path() << " (" << FlavourName(library.GetFlavour()) << " build) on the real ports "
           << RangeText(*granted) << " of this machine, real clock; " << kUnseen << ", only the waits\n";
    else
      text << library.Path() << " (" << FlavourName(library.GetFlavour()) << " build) on a simulated " << options.board
           << " board, " << (options.realClock ? "real" : "virtual") << " clock\n";
    const auto shown = Utf8(texts);
    doc["properties"] = nlohmann::json::object();
    for (size_t i = 0; i < propertyNames.size(); ++i) {
      text << "  " << propertyNames[i] << " = " << shown[i] << "\n";
      doc["properties"][propertyNames[i]] = shown[i];
    }
    const auto setEvents = bus.TakeEvents();
    if (!setEvents.empty()) {
      text << "  SvrSetProperty:\n";
      PrintWrites(setEvents, text);
    }

    Texts channelNames;
    varn::CArray<int> channelKinds;
    device.GetChannel(channelNames, channelKinds);
    // Units come from the board only off the hardware.
    const auto rows = Rows(channelNames, channelKinds, options.hardware ? nullptr : sim::FindBoardType(options.board));
    std::vector<std::string> channels;
    doc["channels"] = nlohmann::json::array();
    for (const ChannelRow& row : rows) {
      channels.push_back(row.name);
      doc["channels"].push_back({{"index", doc["channels"].size()},
                                 {"name", row.name},
                                 {"kind", ChannelKindName(row.kind)},
                                 {"unit", row.unit}});
    }
    if (device.values.GetSize() < int(channels.size())) device.values.SetSize(int(channels.size()));

    // Run, as the target does it.
    device.InitDevSet();
    device.InitDevRun();
    const auto runEvents = bus.TakeEvents();
    if (!runEvents.empty()) {
      text << "  SvrInitDevRun:\n";
      PrintWrites(runEvents, text);
    }
    doc["writes"] = nlohmann::json::array();
    // Each command goes to DevIOCtrl as text; its result is printed with the bus writes it caused.
    for (const auto& command : options.writes) {
      const int result = device.DevIOCtrl(Text(Codec::FromUtf8(command)));
      text << "write " << command << " -> " << result << "\n";
      PrintWrites(bus.TakeEvents(), text);
      doc["writes"].push_back({{"command", command}, {"result", result}});
    }
    doc["board_outputs"] = nlohmann::json::array();
    // Board outputs are listed only when the bus has a board.
    if (const sim::BoardModel* board = bus.Board())
      for (const auto& line : board->Outputs()) {
        text << "  board: " << line << "\n";
        doc["board_outputs"].push_back(line);
      }
    if (live) text << "\n";

    varn::CArray<int> enabled;
    // Every channel is enabled for every cycle.
    enabled.SetSize(int(channels.size()));
    for (int i = 0; i < enabled.GetSize(); ++i) enabled[i] = 1;
    LiveView view(out);
    doc["cycles"] = nlohmann::json::array();
    for (int cycle = 1; cycle <= options.cycles; ++cycle) {
      device.CollectDevData(enabled);
      const auto events = bus.TakeEvents();
      // Now() over 1e6 gives seconds; reads and waited milliseconds start at zero and are summed
      // below.
      CycleHead head{cycle, options.cycles, double(bus.GetClock().Now()) / 1e6, 0, 0};
      for (const BusEvent& e : events) {
        // Only In events count as reads; sleeps add their milliseconds.
        head.reads += e.kind == BusEvent::Kind::In;
        if (e.kind == BusEvent::Kind::Sleep) head.waitedMs += e.value;
      }
      if (options.json) {
        nlohmann::json values = nlohmann::json::array();
        for (size_t i = 0; i < channels.size(); ++i) values.push_back(NumberJson(device.values[int(i)]));
        doc["cycles"].push_back({{"cycle", cycle},
                                 {"t_s", head.seconds},
                                 {"port_reads", head.reads},
                                 {"waits_ms", head.waitedMs},
                                 {"values", values}});
      } else if (live) {
        std::vector<double> values;
        for (size_t i = 0; i < channels.size(); ++i) values.push_back(device.values[int(i)]);
        // The table is redrawn in place, fitted to the terminal's height.
        view.Draw(ChannelTable(head, rows, values), TerminalRows());
      } else {
        char line[160];
        // On the real ports reads are not counted, so that line names the waits only and shows the
        // time to six decimals.
        if (granted)
          std::snprintf(line, sizeof line, "\ncycle %d  (t = %.6f s; %s, %llu ms of waits)\n", cycle, head.seconds,
                        kUnseen, head.waitedMs);
        else
          std::snprintf(line, sizeof line, "\ncycle %d  (t = %.3f s; %d port reads, %llu ms of waits)\n", cycle,
                        head.seconds, head.reads, head.waitedMs);
        out << line;
        PrintGrid(channels, channelKinds, device.values, out);
        out.flush();
      }
    }
    device.ExitDevRun();
    // The JSON document is written once, after every cycle.
    if (options.json) out << doc.dump() << "\n";
    if (!options.vcdPath.empty())
      WriteVcdFile(options.vcdPath, bus,
                   "varnhost run, driver " + library.Path() +
                       (options.hardware ? std::string(", real ports") : ", board " + options.board));
    return 0;
  }

  // Rows of the terminal on standard output; 24 when the ioctl fails or reports zero rows.
  static size_t TerminalRows() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
    return 24;
  }

  // One pass of a bench, in microseconds.
  struct PassFigures {
    // Per-pass microseconds: wall around CollectDevData, sleeps asked (ms times 1000), time they
    // took, wall less that, bare-sleep floor, trapping estimate and outside less trap, clamped at
    // zero.
    double wall, asked, waited, outside, floor, trap, driver;
    int accesses;
    int waits = 0;
    uint32_t shortestWait = 0;  // milliseconds; 0 when the pass asks for none
  };

  // Times options.cycles passes on the real clock, each followed by a bare replay of its sleeps,
  // then ExitDevRun and the printout.
  static int Bench(const DriverLibrary& library, const BenchOptions& options, std::ostream& out) {
    Bus bus(Clock::Mode::Real);
    if (!options.board.empty()) bus.SetBoard(sim::MakeBoard(options.board, {}));
    HostDevice<Ch> device(library, bus);
    varn::CArray<int> enabled = ConfigureAndStart(device, options.sets);
    bus.TakeEvents();
    // Clears the waited time left by configuration and start.
    bus.GetClock().TakeWaitedMicros();

    std::vector<PassFigures> passes;
    for (int cycle = 0; cycle < options.cycles; ++cycle) {
      const int64_t start = MonotonicMicros();
      device.CollectDevData(enabled);
      // TakeWaitedMicros also clears the clock's count for the next pass.
      PassFigures pass{double(MonotonicMicros() - start), 0, double(bus.GetClock().TakeWaitedMicros()), 0, 0, 0, 0, 0};
      const auto events = bus.TakeEvents();
      for (const BusEvent& e : events) {
        if (e.kind == BusEvent::Kind::Sleep) {
          pass.asked += e.value * 1000.0;
          // The first sleep sets the shortest, later ones take the minimum: sleeps of 10, 5 and 10
          // ms give 5.
          pass.shortestWait = pass.waits++ == 0 ? e.value : std::min(pass.shortestWait, e.value);
        } else {
          ++pass.accesses;
        }
      }
      pass.outside = pass.wall - pass.waited;
      // The floor: the same waits, one after another, by a bare loop of the same sleep.
      const int64_t floorStart = MonotonicMicros();
      // The replay happens after the pass, outside its wall time.
      for (const BusEvent& e : events)
        if (e.kind == BusEvent::Kind::Sleep) RealSleep(e.value);
      pass.floor = double(MonotonicMicros() - floorStart);
      // What catching the pass's accesses cost varnhost, timed now on as many trapped reads; the
      // rest of the time outside the waits is the driver's and the simulated board's.
      if (pass.accesses > 0) pass.trap = pass.accesses * TrappedAccessMicros(std::max(pass.accesses, 100));
      pass.driver = std::max(0.0, pass.outside - pass.trap);
      passes.push_back(pass);
    }
    device.ExitDevRun();
    PrintBench(library, options, passes, out);
    return 0;
  }

  // Reduces each figure to min, median and max in milliseconds and prints JSON or a table; counts
  // per pass come from the last pass, ratios from medians.
  static void PrintBench(const DriverLibrary& library, const BenchOptions& options,
                         const std::vector<PassFigures>& passes, std::ostream& out) {
    struct Figure {
      const char* name;
      double PassFigures::*field;
    };
    const Figure figures[] = {{"wall", &PassFigures::wall},
                              {"waits_asked", &PassFigures::asked},
                              {"waits_took", &PassFigures::waited},
                              {"outside_waits", &PassFigures::outside},
                              {"floor", &PassFigures::floor},
                              {"trap", &PassFigures::trap},
                              {"outside_less_trap", &PassFigures::driver}};
    // Microseconds to milliseconds, sorted; four passes of 1, 2, 3, 4 ms give {1, 2.5, 4}, none
    // gives zeros.
    auto stats = [&](double PassFigures::*field) {
      std::vector<double> xs;
      for (const auto& p : passes) xs.push_back(p.*field / 1000.0);
      std::sort(xs.begin(), xs.end());
      const size_t n = xs.size();
      const double median = n == 0 ? 0 : n % 2 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
      return std::array<double, 3>{n ? xs.front() : 0, median, n ? xs.back() : 0};
    };
    const int accesses = passes.empty() ? 0 : passes.back().accesses;
    const int waits = passes.empty() ? 0 : passes.back().waits;
    uint32_t shortestWait = 0;
    for (const auto& p : passes)
      if (p.waits > 0) shortestWait = shortestWait == 0 ? p.shortestWait : std::min(shortestWait, p.shortestWait);
    const auto wall = stats(&PassFigures::wall), asked = stats(&PassFigures::asked),
               outside = stats(&PassFigures::outside), floor = stats(&PassFigures::floor),
               trap = stats(&PassFigures::trap), driver = stats(&PassFigures::driver);
    // 0 rather than a division by zero or a negative denominator.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    if (options.json) {
      nlohmann::json doc = {{"driver", library.Path()},
                            {"flavour", FlavourName(library.GetFlavour())},
                            {"board", options.board.empty() ? "floating bus" : options.board},
                            {"cycles", passes.size()},
                            {"accesses_per_pass", accesses},
                            {"waits_per_pass", waits},
                            {"shortest_wait_ms", shortestWait}};
      for (const Figure& f : figures) {
        const auto s = stats(f.field);
        doc[std::string(f.name) + "_ms"] = {{"min", s[0]}, {"median", s[1]}, {"max", s[2]}};
      }
      doc["wall_to_waits"] = ratio(wall[1], asked[1]);
      doc["wall_to_floor"] = ratio(wall[1], floor[1]);
      doc["outside_share"] = ratio(outside[1], wall[1]);
      doc["outside_less_trap_share"] = ratio(driver[1], wall[1]);
      doc["trap_us_per_access"] = accesses > 0 ? trap[1] * 1000.0 / accesses : 0.0;
      doc["wall_less_trap_to_floor"] = ratio(wall[1] - trap[1], floor[1]);
      out << doc.dump() << "\n";
      return;
    }
    out << library.Path() << " (" << FlavourName(library.GetFlavour()) << " build) on "
        << (options.board.empty() ? "a floating bus" : "a simulated " + options.board + " board") << ", "
        << passes.size() << " passes on the real clock, every channel enabled\n";
    Table table{{"per pass", "min ms", "median ms", "max ms"}, {}};
    const char* labels[] = {"wall",
                            "waits asked",
                            "waits took",
                            "outside the waits",
                            "floor (bare sleeps)",
                            "trapping the accesses (varnhost)",
                            "outside, less the trap"};
    for (size_t i = 0; i < std::size(figures); ++i) {
      const auto s = stats(figures[i].field);
      char cells[3][32];
      for (int k = 0; k < 3; ++k) std::snprintf(cells[k], sizeof cells[k], "%.3f", s[size_t(k)]);
      table.rows.push_back({labels[i], cells[0], cells[1], cells[2]});
    }
    table.Print(out);
    char summary[256];
    if (asked[1] <= 0) {
      // Without waits the ratios say nothing: the whole pass is outside them.
      std::snprintf(summary, sizeof summary, "  %d bus accesses per pass; the pass asks for no waits\n", accesses);
      out << summary;
    } else {
      std::snprintf(summary, sizeof summary,
                    "  %d bus accesses and %d waits per pass (the shortest %u ms); median wall %.3f x the waits "
                    "asked, %.3f x the floor; outside the waits %.2f %% of the wall\n",
                    accesses, waits, shortestWait, ratio(wall[1], asked[1]), ratio(wall[1], floor[1]),
                    100 * ratio(outside[1], wall[1]));
      out << summary;
    }
    // Only with accesses, keeping the per-access division away from zero.
    if (accesses > 0) {
      std::snprintf(summary, sizeof summary, "  trapping an access costs varnhost %.2f us here",
                    trap[1] * 1000.0 / accesses);
      out << summary;
      if (asked[1] > 0) {
        std::snprintf(summary, sizeof summary,
                      "; less that, outside the waits is %.2f %% of the wall, and the wall %.3f x the floor",
                      100 * ratio(driver[1], wall[1]), ratio(wall[1] - trap[1], floor[1]));
        out << summary;
      }
      out << "\n";
    }
  }

  // The channels in columns: name, value; output channels marked.
  static void PrintGrid(const std::vector<std::string>& channels, const varn::CArray<int>& kinds,
                        const varn::CArray<double>& values, std::ostream& out) {
    // Fills three columns top to bottom: with 7 channels there are 3 rows, column 0 holds 0 to 2,
    // column 1 holds 3 to 5, column 2 holds 6.
    constexpr size_t kColumns = 3;
    const size_t rows = (channels.size() + kColumns - 1) / kColumns;
    std::vector<std::string> cells;
    int width = 0;
    for (size_t i = 0; i < channels.size(); ++i) {
      // Negative kinds mark output channels.
      const bool output = int(i) < kinds.GetSize() && kinds[int(i)] < 0;
      std::string cell = channels[i] + (output ? " (out)" : "");
      width = std::max(width, DisplayWidth(cell));
      cells.push_back(cell);
    }
    for (size_t r = 0; r < rows; ++r) {
      std::string line = " ";
      for (size_t c = 0; c < kColumns; ++c) {
        const size_t i = c * rows + r;
        if (i >= cells.size()) break;
        // A channel with no value slot shows 0.
        std::string value = ChannelValueText(int(i) < values.GetSize() ? values[int(i)] : 0.0);
        // Names are padded to the widest name plus one, values right-aligned in 14 characters.
        line += " " + cells[i] + std::string(size_t(width - DisplayWidth(cells[i]) + 1), ' ');
        line += std::string(value.size() < 14 ? 14 - value.size() : 0, ' ') + value + "   ";
      }
      out << line << "\n";
    }
  }
};

}  // namespace

// With --json or a sheet path the model is built once and written to each; otherwise the plain
// text listing is printed.
int ShowDriver(const std::string& path, const ShowOptions& options) {
  DriverLibrary library(path);
  InstallTraps(60);
  if (options.json || !options.markdownPath.empty()) {
    const nlohmann::json doc = library.GetFlavour() == Flavour::Configuration
                                   ? Person<char>::Model(library, options)
                                   : Person<char16_t>::Model(library, options);
    if (!options.markdownPath.empty()) {
      // Binary and truncated, so the sheet is written exactly as built.
      std::ofstream sheet(options.markdownPath, std::ios::binary | std::ios::trunc);
      sheet << BoardSheet(doc);
      sheet.flush();
      // Checked after the flush, so a failed write is reported too.
      if (!sheet) throw std::runtime_error("cannot write the board sheet " + options.markdownPath);
    }
    if (options.json) std::cout << doc.dump() << "\n";
    // The plain listing is printed only when neither --json nor a sheet was asked for.
    if (options.json || !options.markdownPath.empty()) return 0;
  }
  if (library.GetFlavour() == Flavour::Configuration)
    Person<char>::Show(library, options, std::cout);
  else
    Person<char16_t>::Show(library, options, std::cout);
  return 0;
}

int BenchDriver(const std::string& path, const BenchOptions& options) {
  DriverLibrary library(path);
  InstallTraps(0);
  // The Configuration flavour uses char texts, every other flavour char16_t.
  if (library.GetFlavour() == Flavour::Configuration) return Person<char>::Bench(library, options, std::cout);
  return Person<char16_t>::Bench(library, options, std::cout);
}

int RunDriver(const std::string& path, const RunOptions& options) {
  // Real ports only for a real target and only when asked for; refused before the driver is loaded.
  if (options.hardware) CheckHardwareRequest(path, options.ports, options.allowSystemPorts);
  DriverLibrary library(path);
  // Real ports wait on the real clock: a call that hangs there is ended all the same.
  InstallTraps(options.realClock && !options.hardware ? 0 : 60);
  if (library.GetFlavour() == Flavour::Configuration) return Person<char>::Run(library, options, std::cout);
  return Person<char16_t>::Run(library, options, std::cout);
}

}  // namespace varnhost
