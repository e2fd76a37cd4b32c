// varnhost bench: what a pass costs beyond the waits it asks for.
#include "varnhost/commands/bench.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "varnhost/commands/pass.h"
#include "varnhost/core/host.h"
#include "varnhost/views/table.h"

namespace varnhost {
namespace {

// One pass, in microseconds.
struct PassFigures {
  // Per-pass times in microseconds: wall is the monotonic time around one CollectDevData; asked is
  // the sum of the requested sleeps (milliseconds times 1000); waited is what the clock reports
  // those sleeps took; outside is wall less waited; floor is the time a bare loop of the same
  // sleeps took; trap is the estimated trapping cost; driver is outside less trap, never below
  // zero.
  double wall, asked, waited, outside, floor, trap, driver;
  // Count of the pass's bus events that are not sleeps.
  int accesses;
  int waits = 0;
  uint32_t shortestWait = 0;  // milliseconds; 0 when the pass asks for none
};

// Reduces each figure over the passes to min, median and max in milliseconds, then writes either
// one JSON line or a table with summary lines; every ratio is taken between medians.
void PrintBench(const DriverLibrary& library, const BenchOptions& options, const std::vector<PassFigures>& passes,
                std::ostream& out) {
  struct Figure {
    const char* name;
    // A pointer to a double member of PassFigures, so one stats lambda and one loop cover all
    // seven figures.
    double PassFigures::*field;
  };
  const Figure figures[] = {{"wall", &PassFigures::wall},
                            {"waits_asked", &PassFigures::asked},
                            {"waits_took", &PassFigures::waited},
                            {"outside_waits", &PassFigures::outside},
                            {"floor", &PassFigures::floor},
                            {"trap", &PassFigures::trap},
                            {"outside_less_trap", &PassFigures::driver}};
  // Collects the field from every pass, divides by 1000 to go from microseconds to milliseconds,
  // sorts, and returns {min, median, max}; no passes gives zeros. Example: walls of 3, 1 and 2 ms
  // give {1, 2, 3}; four passes of 1, 2, 3 and 4 ms give a median of 2.5.
  auto stats = [&](double PassFigures::*field) {
    std::vector<double> xs;
    for (const auto& p : passes) xs.push_back(p.*field / 1000.0);
    std::sort(xs.begin(), xs.end());
    const size_t n = xs.size();
    const double median = n == 0 ? 0 : n % 2 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
    return std::array<double, 3>{n ? xs.front() : 0, median, n ? xs.back() : 0};
  };
  // The access and wait counts per pass come from the last pass alone, not averaged; zero when
  // there were no passes.
  const int accesses = passes.empty() ? 0 : passes.back().accesses;
  const int waits = passes.empty() ? 0 : passes.back().waits;
  // Passes that asked for no waits are skipped, so their 0 never wins the minimum; 0 keeps meaning
  // none. Example: shortest waits of 5, none and 2 ms give 2.
  uint32_t shortestWait = 0;
  for (const auto& p : passes)
    if (p.waits > 0) shortestWait = shortestWait == 0 ? p.shortestWait : std::min(shortestWait, p.shortestWait);
  const auto wall = stats(&PassFigures::wall), asked = stats(&PassFigures::asked),
             outside = stats(&PassFigures::outside), floor = stats(&PassFigures::floor),
             trap = stats(&PassFigures::trap), driver = stats(&PassFigures::driver);
  // Gives 0 instead of dividing by a zero or negative denominator, as when the pass asks for no
  // waits or the floor is zero.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  if (options.json) {
    nlohmann::json doc = {{"driver", library.Path()},
                          {"flavour", FlavourName(library.GetFlavour())},
                          {"board", options.board.empty() ? "floating bus" : options.board},
                          {"cycles", passes.size()},
                          {"accesses_per_pass", accesses},
                          {"waits_per_pass", waits},
                          {"shortest_wait_ms", shortestWait}};
    // Each figure lands under its name plus "_ms", e.g. "wall_ms", as min, median and max.
    for (const Figure& f : figures) {
      const auto s = stats(f.field);
      doc[std::string(f.name) + "_ms"] = {{"min", s[0]}, {"median", s[1]}, {"max", s[2]}};
    }
    doc["wall_to_waits"] = ratio(wall[1], asked[1]);
    doc["wall_to_floor"] = ratio(wall[1], floor[1]);
    doc["outside_share"] = ratio(outside[1], wall[1]);
    doc["outside_less_trap_share"] = ratio(driver[1], wall[1]);
    // Median trap in milliseconds back to microseconds, per access. Example: a 0.5 ms trap median
    // over 250 accesses gives 2 µs.
    doc["trap_us_per_access"] = accesses > 0 ? trap[1] * 1000.0 / accesses : 0.0;
    // How far the pass exceeds bare sleeps once the trapping cost is taken off the wall.
    doc["wall_less_trap_to_floor"] = ratio(wall[1] - trap[1], floor[1]);
    out << doc.dump() << "\n";
    return;
  }
  out << library.Path() << " (" << FlavourName(library.GetFlavour()) << " build) on "
      << (options.board.empty() ? "a floating bus" : "a simulated " + options.board + " board") << ", " << passes.size()
      << " passes on the real clock, every channel enabled\n";
  TextTable table{{"per pass", "min ms", "median ms", "max ms"}, {}};
  const char* labels[] = {"wall",
                          "waits asked",
                          "waits took",
                          "outside the waits",
                          "floor (bare sleeps)",
                          "trapping the accesses (varnhost)",
                          "outside, less the trap"};
  // labels and figures are indexed by the same i, so both arrays must keep seven entries in the
  // same order.
  for (size_t i = 0; i < std::size(figures); ++i) {
    const auto s = stats(figures[i].field);
    char cells[3][32];
    // Each cell holds one of min, median, max in milliseconds to three decimals.
    for (int k = 0; k < 3; ++k) std::snprintf(cells[k], sizeof cells[k], "%.3f", s[size_t(k)]);
    table.rows.push_back({labels[i], cells[0], cells[1], cells[2]});
  }
  table.Print(out);
  char summary[256];
  // A median of zero waits asked means the pass asks for none; only the access count is printed.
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
  // Only with accesses, which keeps the per-access division away from zero; the second clause
  // needs waits, and the line ends with a newline either way.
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

// Runs the configured driver for options.cycles passes on the real clock, timing each, then
// restores the device with ExitDevRun and prints the figures.
template <class Ch>
int Bench(const DriverLibrary& library, const BenchOptions& options, std::ostream& out) {
  // The real clock makes each requested sleep take real time, so the monotonic wall time includes
  // the waits.
  Bus bus(Clock::Mode::Real);
  PlaceBoard(bus, options.board);
  HostDevice<Ch> device(library, bus);
  // The enabled array from configuration and start is handed to every CollectDevData below.
  varn::CArray<int> enabled = ConfigureAndStart(device, options.sets);
  // Drains the events and waited time left by configuration and start, so the first pass counts
  // only its own.
  bus.TakeEvents();
  bus.GetClock().TakeWaitedMicros();

  std::vector<PassFigures> passes;
  // On a terminal the passes are counted as they go, on one line of standard error that is wiped
  // before the figures come.
  const bool progress = isatty(STDERR_FILENO) == 1;
  // Length of the last progress text, so a shorter one can be padded with spaces to cover it.
  size_t progressWidth = 0;
  // Returns to the start of the line, writes the text and padding, then returns again, so the next
  // text overwrites it. Example: after 40 characters, a 35-character text gets 5 spaces; say("")
  // blanks the line.
  auto say = [&](const std::string& text) {
    std::cerr << '\r' << text << std::string(progressWidth > text.size() ? progressWidth - text.size() : 0, ' ') << '\r'
              << std::flush;
    progressWidth = text.size();
  };
  for (int cycle = 0; cycle < options.cycles; ++cycle) {
    if (progress) {
      char text[120];
      // From the second pass on, the line also gives the last pass's wall time in seconds
      // (microseconds over 1e6).
      std::snprintf(text, sizeof text, "bench: pass %d of %d%s", cycle + 1, options.cycles,
                    passes.empty() ? "" : ", the last took");
      std::string line = text;
      if (!passes.empty()) {
        std::snprintf(text, sizeof text, " %.3f s", passes.back().wall / 1e6);
        line += text;
      }
      say(line);
    }
    // Only CollectDevData is inside the wall time; the progress line is written before it.
    const int64_t start = MonotonicMicros();
    device.CollectDevData(enabled);
    // Initialisers follow the declaration order of PassFigures; TakeWaitedMicros also clears the
    // clock's count for the next pass.
    PassFigures pass{double(MonotonicMicros() - start), 0, double(bus.GetClock().TakeWaitedMicros()), 0, 0, 0, 0, 0};
    const auto events = bus.TakeEvents();
    const PassTally tally = TallyPass(events);
    pass.asked = double(tally.waitedMs) * 1000.0;
    pass.accesses = tally.accesses;
    pass.waits = tally.waitCount;
    // The waits map is ordered by length, so its first key is the shortest wait; no waits gives 0.
    pass.shortestWait = tally.waits.empty() ? 0 : tally.waits.begin()->first;
    pass.outside = pass.wall - pass.waited;
    // The floor: the same waits, one after another, by a bare loop of the same sleep.
    const int64_t floorStart = MonotonicMicros();
    // The replay runs after the pass, outside its wall time; e.value is the wait in milliseconds,
    // as TallyPass sums it.
    for (const BusEvent& e : events)
      if (e.kind == BusEvent::Kind::Sleep) RealSleep(e.value);
    pass.floor = double(MonotonicMicros() - floorStart);
    // What catching the pass's accesses cost varnhost, timed now on as many trapped reads; the
    // rest of the time outside the waits is the driver's and the simulated board's.
    if (pass.accesses > 0) pass.trap = pass.accesses * TrappedAccessMicros(std::max(pass.accesses, 100));
    // Clamped at zero, since the trap estimate can exceed the time outside the waits.
    pass.driver = std::max(0.0, pass.outside - pass.trap);
    passes.push_back(pass);
  }
  // Wipes the progress line before the figures are printed.
  if (progress) say("");
  device.ExitDevRun();
  PrintBench(library, options, passes, out);
  return 0;
}

}  // namespace

// Loads the driver, installs the traps and runs the bench with the character type the driver's
// text width calls for, on standard output.
int BenchDriver(const std::string& path, const BenchOptions& options) {
  DriverLibrary library(path);
  InstallTraps(0);
  // ForTextWidth calls the generic lambda with the character type for this library, which
  // instantiates Bench for it.
  return ForTextWidth(library, [&]<class Ch>() { return Bench<Ch>(library, options, std::cout); });
}

}  // namespace varnhost
