// varnhost show and varnhost run: a driver as a person looks at it.
#include "varnhost/people.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "varnhost/configure.h"
#include "varnhost/host.h"
#include "varnhost/sim/boards.h"
#include "varnhost/textcodec.h"

namespace varnhost {
namespace {

// Prints a header and its rows as columns. Each column is as wide as its widest cell's display
// width. Cells are separated by two spaces, the last cell is left unpadded, and every line is
// indented by two.
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;

  void Print(std::ostream& out) const {
    // The number of columns comes from the header.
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
        // For example, in a column 5 wide, a 2-wide cell is followed by 5 - 2 + 2 = 5 spaces.
        if (c + 1 < row.size()) text += std::string(size_t(widths[c] - DisplayWidth(row[c]) + 2), ' ');
      }
      out << "  " << text << "\n";
    };
    line(header);
    std::vector<std::string> rule;
    // The dashed rule under the header takes each column's width, so it lines up with the cells.
    for (int w : widths) rule.push_back(std::string(size_t(w), '-'));
    line(rule);
    for (const auto& row : rows) line(row);
  }
};

// The sign gives the direction, positive for input and negative for output. Magnitude 1 is digital
// and 2 is numeric; any other value is printed as its number.
std::string KindName(int kind) {
  switch (kind) {
    case 1: return "digital in";
    case -1: return "digital out";
    case 2: return "numeric in";
    case -2: return "numeric out";
    default: return "kind " + std::to_string(kind);
  }
}

// Whole numbers below 1e15 print without decimals and anything else with six, so 3.0 gives "3" and
// 2.5 gives "2.500000". Values of 1e15 and above take the six-decimal form too.
std::string ValueText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char text[32];
  if (v == std::floor(v) && std::fabs(v) < 1e15)
    std::snprintf(text, sizeof text, "%.0f", v);
  else
    std::snprintf(text, sizeof text, "%.6f", v);
  return text;
}

// Under --hardware the driver's port instructions reach the machine untrapped.
constexpr const char* kUnseen = "port accesses are not seen under --hardware";

// Always eight uppercase hex digits: 42 gives "0x0000002A".
std::string Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// Ch is the driver's character type. ShowDriver, BenchDriver and RunDriver pick char for
// configuration builds and char16_t for every other build. Every member is static.
template <class Ch>
struct Person {
  using Codec = varnhost::Codec<Ch>;
  using Text = varn::BasicCString<Ch>;
  using Texts = varn::BasicCStringArray<Ch>;

  static std::vector<std::string> Utf8(const Texts& texts) { return Utf8Texts(texts); }

  // What one pass waits, on the virtual clock: configured with the shown texts and the --set ones,
  // started, then one pass with every channel enabled. The host's cycle must be longer than this.
  static void ShowPassWaits(const DriverLibrary& library, const ShowOptions& options, std::ostream& out) {
    // Builds its own bus and device, separate from the ones Show used, with a floating bus when no
    // board is named.
    Bus bus(Clock::Mode::Virtual);
    if (!options.board.empty()) bus.SetBoard(sim::MakeBoard(options.board, {}));
    HostDevice<Ch> device(library, bus);
    varn::CArray<int> enabled = ConfigureAndStart(device, options.sets);
    // Events from configuring and starting are thrown away, so only the pass's own events are
    // counted below.
    bus.TakeEvents();
    device.CollectDevData(enabled);
    std::map<uint32_t, int> waits;
    uint64_t total = 0;
    int accesses = 0;
    // Sleeps are grouped by duration in an ordered map, so the list goes from short to long; every
    // other event counts as a bus access. For example, three 10 ms waits and one 50 ms wait give
    // "3 of 10 ms, 1 of 50 ms" and 80 ms in total.
    for (const BusEvent& e : bus.TakeEvents()) {
      if (e.kind == BusEvent::Kind::Sleep) {
        ++waits[e.value];
        total += e.value;
      } else {
        ++accesses;
      }
    }
    std::string list;
    for (const auto& [ms, count] : waits)
      list += (list.empty() ? "" : ", ") + std::to_string(count) + " of " + std::to_string(ms) + " ms";
    out << "\none pass, every channel enabled (" << (options.board.empty() ? "floating bus" : options.board + " board")
        << ", virtual clock): " << total << " ms of waits" << (list.empty() ? "" : " (" + list + ")") << ", "
        << accesses << " bus accesses\n";
    out << "  the host's cycle must be longer than that; each wait takes at least its time on a target\n";
    device.Release();
  }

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
    // A nonzero answer for index 0 means the build has device information, and index 1 is then
    // asked for the second runtime file. A zero answer is reported as a runtime build.
    if (device.GetDevInfo(name, first, second, 0, file0) != 0) {
      device.GetDevInfo(name, first, second, 1, file1);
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
      // Kind 1 marks a choice property. A property beyond the kinds list counts as text.
      const bool choice = int(i) < kinds.GetSize() && kinds[int(i)] == 1;
      std::string choices;
      if (choice) {
        Texts list;
        // Only choice properties are asked for their values, which are then joined with " | ".
        device.EnumPropertyValue(names[int(i)], list);
        for (const auto& c : Utf8(list)) choices += (choices.empty() ? "" : " | ") + c;
      }
      // A property without a shown text gets an empty cell rather than reading past the list.
      properties.rows.push_back(
          {std::to_string(i), propertyNames[i], choice ? "choice" : "text", i < shown.size() ? shown[i] : "", choices});
    }
    out << "\nproperties\n";
    properties.Print(out);

    Texts channelNames;
    varn::CArray<int> channelKinds;
    device.GetChannel(channelNames, channelKinds);
    Table channels{{"index", "channel", "kind"}, {}};
    const auto cn = Utf8(channelNames);
    for (size_t i = 0; i < cn.size(); ++i)
      channels.rows.push_back(
          {std::to_string(i), cn[i], KindName(int(i) < channelKinds.GetSize() ? channelKinds[int(i)] : 0)});
    out << "\nchannels (" << cn.size() << ")\n";
    channels.Print(out);
    // The device is released before ShowPassWaits, which loads its own device on a fresh bus.
    device.Release();
    ShowPassWaits(library, options, out);
  }

  // Prints the writes and waits a step caused. Port reads are left out.
  static void PrintWrites(const std::vector<BusEvent>& events, std::ostream& out) {
    for (const BusEvent& e : events) {
      if (e.kind == BusEvent::Kind::Out)
        out << "    out" << e.width << " port " << sim::Hex(e.port) << " <- " << sim::Hex(e.value) << "\n";
      else if (e.kind == BusEvent::Kind::Sleep)
        out << "    wait " << e.value << " ms\n";
    }
  }

  static int Run(const DriverLibrary& library, const RunOptions& options, std::ostream& out) {
    // Real ports always run on the real clock, whatever --clock said.
    Bus bus(options.realClock || options.hardware ? Clock::Mode::Real : Clock::Mode::Virtual);
    if (options.hardware) {
      // Real ports are chosen before the device is made, with no range yet. The range is set
      // further down, once the properties have given it.
      bus.UseRealPorts(std::nullopt);
    } else {
      sim::BoardSetup setup;
      setup.base = options.base;
      setup.inputs = options.inputs;
      bus.SetBoard(sim::MakeBoard(options.board, setup));
    }
    HostDevice<Ch> device(library, bus);
    // Starts at 128 values and grows to the channel count once the channel list is known.
    device.values.SetSize(128);

    // Configuration, as the host's configuration environment does it.
    Texts names, texts;
    varn::CByteArray kinds;
    device.GetProperty(names, texts, kinds);
    const auto propertyNames = Utf8(names);
    std::optional<PortRange> granted;
    // Everything that can refuse the request runs before SvrSetProperty.
    try {
      ApplySets(options.sets, names, texts);
      if (options.hardware) {
        // --ports wins. Otherwise the range comes from the driver and its property texts after the
        // --set texts are applied, so a --set base address moves the range.
        granted = options.ports ? *options.ports : BoardRange(library.Path(), propertyNames, Utf8(texts));
        GrantPorts(*granted, options.allowSystemPorts);
        bus.UseRealPorts(granted);
      }
    } catch (...) {
      // Refused before the device was set: the settings the property lists made are given back.
      try {
        // An error from the release is swallowed so that the original error, not the release's, is
        // the one that propagates.
        device.Release();
      } catch (const std::exception&) {
      }
      throw;
    }
    // Events so far are dropped, so the printed SvrSetProperty writes are that call's alone.
    bus.TakeEvents();
    device.SetProperty(names, texts);
    if (granted)
      out << library.Path() << " (" << FlavourName(library.GetFlavour()) << " build) on the real ports "
          << RangeText(*granted) << " of this machine, real clock; " << kUnseen << ", only the waits\n";
    else
      out << library.Path() << " (" << FlavourName(library.GetFlavour()) << " build) on a simulated " << options.board
          << " board, " << (options.realClock ? "real" : "virtual") << " clock\n";
    const auto shown = Utf8(texts);
    for (size_t i = 0; i < propertyNames.size(); ++i) out << "  " << propertyNames[i] << " = " << shown[i] << "\n";
    const auto setEvents = bus.TakeEvents();
    if (!setEvents.empty()) {
      out << "  SvrSetProperty:\n";
      PrintWrites(setEvents, out);
    }

    Texts channelNames;
    varn::CArray<int> channelKinds;
    device.GetChannel(channelNames, channelKinds);
    const auto channels = Utf8(channelNames);
    // A value slot for every channel, so the driver never writes past the array.
    if (device.values.GetSize() < int(channels.size())) device.values.SetSize(int(channels.size()));

    // Run, as the target does it.
    device.InitDevSet();
    device.InitDevRun();
    const auto runEvents = bus.TakeEvents();
    if (!runEvents.empty()) {
      out << "  SvrInitDevRun:\n";
      PrintWrites(runEvents, out);
    }
    for (const auto& command : options.writes) {
      // The UTF-8 command is converted to the driver's character type. The driver's result and the
      // bus events of each write are printed one write at a time.
      const int result = device.DevIOCtrl(Text(Codec::FromUtf8(command)));
      out << "write " << command << " -> " << result << "\n";
      PrintWrites(bus.TakeEvents(), out);
    }
    // Only a simulated board reports outputs; real ports have no model to ask.
    if (const sim::BoardModel* board = bus.Board())
      for (const auto& line : board->Outputs()) out << "  board: " << line << "\n";

    varn::CArray<int> enabled;
    enabled.SetSize(int(channels.size()));
    // Every channel is enabled on each pass.
    for (int i = 0; i < enabled.GetSize(); ++i) enabled[i] = 1;
    for (int cycle = 1; cycle <= options.cycles; ++cycle) {
      device.CollectDevData(enabled);
      const auto events = bus.TakeEvents();
      int reads = 0;
      uint64_t waited = 0;
      for (const BusEvent& e : events) {
        reads += e.kind == BusEvent::Kind::In;
        if (e.kind == BusEvent::Kind::Sleep) waited += e.value;
      }
      char head[160];
      if (granted)
        std::snprintf(head, sizeof head, "\ncycle %d  (t = %.6f s; %s, %llu ms of waits)\n", cycle,
                      double(bus.GetClock().Now()) / 1e6, kUnseen, static_cast<unsigned long long>(waited));
      else
        std::snprintf(head, sizeof head, "\ncycle %d  (t = %.3f s; %d port reads, %llu ms of waits)\n", cycle,
                      double(bus.GetClock().Now()) / 1e6, reads, static_cast<unsigned long long>(waited));
      out << head;
      PrintGrid(channels, channelKinds, device.values, out);
      out.flush();
    }
    device.ExitDevRun();
    return 0;
  }

  // One pass of a bench, in microseconds.
  struct PassFigures {
    // Fields are in microseconds: wall is the measured time of the pass, asked the sum of
    // requested sleeps, waited what the clock actually slept, outside the wall less the waits,
    // floor the same sleeps replayed bare, trap the estimated cost of catching the accesses, and
    // driver what remains once the trap is taken from outside.
    double wall, asked, waited, outside, floor, trap, driver;
    int accesses;
  };

  static int Bench(const DriverLibrary& library, const BenchOptions& options, std::ostream& out) {
    Bus bus(Clock::Mode::Real);
    if (!options.board.empty()) bus.SetBoard(sim::MakeBoard(options.board, {}));
    HostDevice<Ch> device(library, bus);
    varn::CArray<int> enabled = ConfigureAndStart(device, options.sets);
    bus.TakeEvents();
    // Resets the clock's tally of waited time, so the first pass counts only its own waits.
    bus.GetClock().TakeWaitedMicros();

    std::vector<PassFigures> passes;
    for (int cycle = 0; cycle < options.cycles; ++cycle) {
      const int64_t start = MonotonicMicros();
      device.CollectDevData(enabled);
      // The wall is timed around CollectDevData alone. Everything except wall and waited starts at
      // 0 and is filled in below.
      PassFigures pass{double(MonotonicMicros() - start), 0, double(bus.GetClock().TakeWaitedMicros()), 0, 0, 0, 0, 0};
      const auto events = bus.TakeEvents();
      for (const BusEvent& e : events) {
        if (e.kind == BusEvent::Kind::Sleep)
          pass.asked += e.value * 1000.0;
        else
          ++pass.accesses;
      }
      pass.outside = pass.wall - pass.waited;
      // The floor: the same waits, one after another, by a bare loop of the same sleep.
      const int64_t floorStart = MonotonicMicros();
      // The floor replays the pass's sleeps in order with nothing between them, as a baseline for
      // what the waits alone cost on this machine.
      for (const BusEvent& e : events)
        if (e.kind == BusEvent::Kind::Sleep) RealSleep(e.value);
      pass.floor = double(MonotonicMicros() - floorStart);
      // What catching the pass's accesses cost varnhost, timed now on as many trapped reads; the
      // rest of the time outside the waits is the driver's and the simulated board's.
      if (pass.accesses > 0) pass.trap = pass.accesses * TrappedAccessMicros(std::max(pass.accesses, 100));
      // Clamped at zero, since the estimated trap can exceed the measured time outside the waits.
      pass.driver = std::max(0.0, pass.outside - pass.trap);
      passes.push_back(pass);
    }
    device.ExitDevRun();
    PrintBench(library, options, passes, out);
    return 0;
  }

  static void PrintBench(const DriverLibrary& library, const BenchOptions& options,
                         const std::vector<PassFigures>& passes, std::ostream& out) {
    // A pointer to a field, so one loop handles every figure in both the JSON and the table.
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
    // Returns min, median and max in milliseconds. For example, walls of 10, 12, 11, 30 and 9 ms
    // sort to 9, 10, 11, 12, 30, giving 9, 11 and 30; with an even count the median is the mean of
    // the two middle values, and with no passes all three are 0.
    auto stats = [&](double PassFigures::*field) {
      std::vector<double> xs;
      for (const auto& p : passes) xs.push_back(p.*field / 1000.0);
      std::sort(xs.begin(), xs.end());
      const size_t n = xs.size();
      const double median = n == 0 ? 0 : n % 2 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
      return std::array<double, 3>{n ? xs.front() : 0, median, n ? xs.back() : 0};
    };
    // The access count is taken from the last pass.
    const int accesses = passes.empty() ? 0 : passes.back().accesses;
    const auto wall = stats(&PassFigures::wall), asked = stats(&PassFigures::asked),
               outside = stats(&PassFigures::outside), floor = stats(&PassFigures::floor),
               trap = stats(&PassFigures::trap), driver = stats(&PassFigures::driver);
    // A zero or negative denominator gives 0 instead of dividing.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    if (options.json) {
      nlohmann::json doc = {{"driver", library.Path()},
                            {"flavour", FlavourName(library.GetFlavour())},
                            {"board", options.board.empty() ? "floating bus" : options.board},
                            {"cycles", passes.size()},
                            {"accesses_per_pass", accesses}};
      for (const Figure& f : figures) {
        const auto s = stats(f.field);
        // Each key is the figure's name with "_ms" appended, for example "wall_ms".
        doc[std::string(f.name) + "_ms"] = {{"min", s[0]}, {"median", s[1]}, {"max", s[2]}};
      }
      doc["wall_to_waits"] = ratio(wall[1], asked[1]);
      doc["wall_to_floor"] = ratio(wall[1], floor[1]);
      doc["outside_share"] = ratio(outside[1], wall[1]);
      doc["outside_less_trap_share"] = ratio(driver[1], wall[1]);
      // The median trap in ms times 1000, divided by the accesses, gives microseconds per access.
      doc["trap_us_per_access"] = accesses > 0 ? trap[1] * 1000.0 / accesses : 0.0;
      doc["wall_less_trap_to_floor"] = ratio(wall[1] - trap[1], floor[1]);
      out << doc.dump() << "\n";
      return;
    }
    out << library.Path() << " (" << FlavourName(library.GetFlavour()) << " build) on "
        << (options.board.empty() ? "a floating bus" : "a simulated " + options.board + " board") << ", "
        << passes.size() << " passes on the real clock, every channel enabled\n";
    Table table{{"per pass", "min ms", "median ms", "max ms"}, {}};
    // The labels follow the order of figures exactly; the table pairs them by index.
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
    // When the pass asks for no waits, the summary gives only the access count.
    if (asked[1] <= 0) {
      // Without waits the ratios say nothing: the whole pass is outside them.
      std::snprintf(summary, sizeof summary, "  %d bus accesses per pass; the pass asks for no waits\n", accesses);
      out << summary;
    } else {
      std::snprintf(summary, sizeof summary,
                    "  %d bus accesses per pass; median wall %.3f x the waits asked, %.3f x the floor; outside the "
                    "waits %.2f %% of the wall\n",
                    accesses, ratio(wall[1], asked[1]), ratio(wall[1], floor[1]), 100 * ratio(outside[1], wall[1]));
      out << summary;
    }
    // The trap line is printed only when there were accesses. The extra ratios follow only when
    // there were waits as well.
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
    // Three columns filled column-major: rows = ceil(n / 3), and cell (r, c) holds channel c *
    // rows + r. For example, 7 channels give 3 rows, row 0 holds 0, 3 and 6, and row 2 holds 2 and
    // 5 before index 8 ends it.
    constexpr size_t kColumns = 3;
    const size_t rows = (channels.size() + kColumns - 1) / kColumns;
    std::vector<std::string> cells;
    int width = 0;
    for (size_t i = 0; i < channels.size(); ++i) {
      // Negative kinds are outputs and are marked "(out)". A channel without a kind is treated as
      // an input.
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
        std::string value = ValueText(int(i) < values.GetSize() ? values[int(i)] : 0.0);
        // Each name is padded to the widest name plus one space. Its value is then right-aligned
        // in 14 characters and followed by three spaces.
        line += " " + cells[i] + std::string(size_t(width - DisplayWidth(cells[i]) + 1), ' ');
        line += std::string(value.size() < 14 ? 14 - value.size() : 0, ' ') + value + "   ";
      }
      out << line << "\n";
    }
  }
};

}  // namespace

// Configuration builds use narrow text and every other build uses 16-bit text, so the Person
// specialisation is chosen by flavour.
int ShowDriver(const std::string& path, const ShowOptions& options) {
  DriverLibrary library(path);
  InstallTraps(60);
  if (library.GetFlavour() == Flavour::Configuration)
    Person<char>::Show(library, options, std::cout);
  else
    Person<char16_t>::Show(library, options, std::cout);
  return 0;
}

// Bench installs its traps with 0, where show installs them with 60.
int BenchDriver(const std::string& path, const BenchOptions& options) {
  DriverLibrary library(path);
  InstallTraps(0);
  if (library.GetFlavour() == Flavour::Configuration) return Person<char>::Bench(library, options, std::cout);
  return Person<char16_t>::Bench(library, options, std::cout);
}

// The hardware request is checked before DriverLibrary loads the file, so a refused request never
// loads the driver.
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
