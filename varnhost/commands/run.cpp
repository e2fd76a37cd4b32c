// varnhost run: a driver as a person watches it work, cycle by cycle.
#include "varnhost/commands/run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "varnhost/commands/pass.h"
#include "varnhost/core/host.h"
#include "varnhost/core/otherbuild.h"
#include "varnhost/core/textcodec.h"
#include "varnhost/views/liveview.h"
#include "varnhost/views/servemap.h"
#include "varnhost/views/vcd.h"

namespace varnhost {
namespace {

// Under --hardware the driver's port instructions reach the machine untrapped.
constexpr const char* kUnseen = "port accesses are not seen under --hardware";

// Marks the lines of --feed that carry the channel table and the cycles (JSON) among the rest.
constexpr char kFeedMark = '\x1e';

bool LiveWanted(const RunOptions& options) {
  return !options.json && !options.once && !options.hardware && LiveViewPossible();
}

// A double for a JSON document: finite as a number, else "nan", "inf" or "-inf".
nlohmann::json NumberJson(double v) {
  if (std::isfinite(v)) return v;
  return ChannelValueText(v);
}

void PrintWrites(const std::vector<BusEvent>& events, std::ostream& out) {
  for (const BusEvent& e : events) {
    if (e.kind == BusEvent::Kind::Out)
      out << "    out" << e.width << " port " << sim::Hex(e.port) << " <- " << sim::Hex(e.value) << "\n";
    else if (e.kind == BusEvent::Kind::Sleep)
      out << "    wait " << e.value << " ms\n";
  }
}

template <class Ch>
int Run(const DriverLibrary& library, const RunOptions& options, std::ostream& out) {
  using Codec = varnhost::Codec<Ch>;
  using Texts = varn::BasicCStringArray<Ch>;
  Bus bus(options.realClock || options.hardware ? Clock::Mode::Real : Clock::Mode::Virtual);
  if (options.hardware)
    bus.UseRealPorts(std::nullopt);
  else
    bus.SetBoard(sim::MakeBoard(options.board, {options.base, options.inputs}));
  if (!options.vcdPath.empty()) bus.KeepTrace();
  HostDevice<Ch> device(library, bus);
  device.values.SetSize(kHostValueSlots);
  // On a terminal the channel table is a full-screen view redrawn every cycle; JSON, other outputs,
  // TERM=dumb and runs on the real ports (whose accesses go unseen, as each cycle's line says) get
  // every cycle. Under --feed the cycles go to varnhost's build for this machine, which draws them.
  const bool live = !options.feed && LiveWanted(options);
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
  const auto propertyNames = Utf8Texts(names);
  std::optional<PortRange> granted;
  try {
    CheckSets(device, options.sets, names, kinds);
    ApplySets(options.sets, names, texts);
    if (options.hardware) {
      granted = options.ports ? *options.ports : BoardRange(library.Path(), propertyNames, Utf8Texts(texts));
      GrantPorts(*granted, options.allowSystemPorts);
      bus.UseRealPorts(granted);
    }
  } catch (...) {
    // Refused before the device was set: the settings the property lists made are given back.
    try {
      device.Release();
    } catch (const std::exception&) {
    }
    throw;
  }
  bus.TakeEvents();
  device.SetProperty(names, texts);
  if (granted)
    text << library.Path() << " (" << FlavourName(library.GetFlavour()) << " build) on the real ports "
         << RangeText(*granted) << " of this machine, real clock; " << kUnseen << ", only the waits\n";
  else
    text << library.Path() << " (" << FlavourName(library.GetFlavour()) << " build) on a simulated " << options.board
         << " board, " << (options.realClock ? "real" : "virtual") << " clock\n";
  const auto shown = Utf8Texts(texts);
  doc["properties"] = nlohmann::json::object();
  for (size_t i = 0; i < propertyNames.size(); ++i) {
    // A driver may give fewer value texts than names: those beyond have none.
    if (i < shown.size()) {
      text << "  " << propertyNames[i] << " = " << shown[i] << "\n";
      doc["properties"][propertyNames[i]] = shown[i];
    } else {
      text << "  " << propertyNames[i] << " (the driver gave no value text)\n";
      doc["properties"][propertyNames[i]] = nullptr;
    }
  }
  const auto setEvents = bus.TakeEvents();
  int accesses = TallyPass(setEvents).accesses;  // before the first pass: whether the driver reaches the bus
  if (!setEvents.empty()) {
    text << "  SvrSetProperty:\n";
    PrintWrites(setEvents, text);
  }

  Texts channelNames;
  varn::CArray<int> channelKinds;
  device.GetChannel(channelNames, channelKinds);
  const auto rows = ChannelRows(ChannelListOf(channelNames, channelKinds),
                                options.hardware ? nullptr : sim::FindBoardType(options.board));
  doc["channels"] = nlohmann::json::array();
  for (const ChannelRow& row : rows)
    doc["channels"].push_back({{"index", doc["channels"].size()},
                               {"name", row.name},
                               {"kind", ChannelKindName(row.kind)},
                               {"unit", row.unit}});
  if (device.values.GetSize() < int(rows.size())) device.values.SetSize(int(rows.size()));
  const std::vector<size_t> picked = SelectChannels(options.channels, rows);

  // A write to no channel is refused before the device runs.
  std::vector<WriteCommand> writes;
  for (const auto& command : options.writes) {
    writes.push_back(ReadWriteCommand(command));
    if (size_t(writes.back().index) >= rows.size())
      throw std::invalid_argument("--write \"" + command + "\": the driver has no channel " +
                                  std::to_string(writes.back().index) + " (it has " + std::to_string(rows.size()) +
                                  ", 0 to " + std::to_string(int(rows.size()) - 1) + ")");
  }

  // Run, as the target does it.
  device.InitDevSet();
  device.InitDevRun();
  const auto runEvents = bus.TakeEvents();
  accesses += TallyPass(runEvents).accesses;
  if (!runEvents.empty()) {
    text << "  SvrInitDevRun:\n";
    PrintWrites(runEvents, text);
  }
  doc["writes"] = nlohmann::json::array();
  // What each output can give, where its board is known: a value beyond it is limited by the driver
  // or taken by the converter as another code, and the write says so.
  std::vector<std::string> rowNames;
  std::vector<int> servedKinds;
  const sim::BoardType* boardType = options.hardware ? nullptr : sim::FindBoardType(options.board);
  for (const ChannelRow& row : rows) {
    rowNames.push_back(row.name);
    servedKinds.push_back(ServedKind(row.kind, sim::TakesWrite(boardType, row.name)));
  }
  const std::vector<OutputRange> ranges =
      OutputRanges(options.hardware ? std::string() : options.board, library.Path(), rowNames, servedKinds);
  for (size_t w = 0; w < options.writes.size(); ++w) {
    const std::string& command = options.writes[w];
    const size_t index = size_t(writes[w].index);
    const ChannelRow& channel = rows[index];
    const int result = device.DevIOCtrl(varn::BasicCString<Ch>(Codec::FromUtf8(command)));
    const std::string which = "channel " + std::to_string(index) + " (" + channel.name + ")";
    text << "write " << command << " -> " << result;
    if (result != 0)
      text << ": the driver ignored it (it returns " << result << " for a command it does not carry out)\n";
    else if (servedKinds[index] >= 0)
      text << ": " << which << " is an input; the driver ignores the write\n";
    else if (index < ranges.size() && !ranges[index].Accepts(writes[w].value))
      text << ": " << which << " asked for " << ChannelValueText(writes[w].value) << ", beyond what the output gives ("
           << ranges[index].Text() << "): the driver limits it, or the converter takes another code; the board "
           << "shows what it took\n";
    else
      text << ": " << which << " set to " << ChannelValueText(writes[w].value) << "\n";
    const auto writeEvents = bus.TakeEvents();
    accesses += TallyPass(writeEvents).accesses;
    PrintWrites(writeEvents, text);
    doc["writes"].push_back({{"command", command}, {"result", result}});
  }
  doc["board_outputs"] = nlohmann::json::array();
  if (const sim::BoardModel* board = bus.Board())
    for (const auto& line : board->Outputs()) {
      text << "  board: " << line << "\n";
      doc["board_outputs"].push_back(line);
    }

  varn::CArray<int> enabled;
  enabled.SetSize(int(rows.size()));
  for (int i = 0; i < enabled.GetSize(); ++i) enabled[i] = 1;
  if (options.feed) {
    nlohmann::json channels = nlohmann::json::array();
    for (const ChannelRow& row : rows) channels.push_back({row.name, row.kind, row.unit});
    out << kFeedMark << nlohmann::json{{"channels", channels}}.dump() << std::endl;
  }
  std::unique_ptr<LiveView> view = live ? (out.flush(), LiveView::Open()) : nullptr;
  std::string stubNote;
  doc["cycles"] = nlohmann::json::array();
  for (int cycle = 1; cycle <= options.cycles; ++cycle) {
    device.CollectDevData(enabled);
    const PassTally pass = TallyPass(bus.TakeEvents());
    const CycleHead head{cycle, options.cycles, double(bus.GetClock().Now()) / 1e6, pass.reads, pass.waitedMs};
    // A build whose port back end is a stub reaches no bus: one line says so, once.
    if (cycle == 1 && !granted && accesses + pass.accesses == 0) {
      stubNote = "the " + std::string(FlavourName(library.GetFlavour())) +
                 " build's ports are a stub that reaches no bus: the simulated " + options.board +
                 " board takes no part (its inputs are not read, its outputs not written)";
      if (!view && !options.json) out << stubNote << "\n";
    }
    std::vector<double> values;
    for (size_t i = 0; i < rows.size(); ++i) values.push_back(device.values[int(i)]);
    if (options.json) {
      nlohmann::json list = nlohmann::json::array();
      for (double v : values) list.push_back(NumberJson(v));
      doc["cycles"].push_back({{"cycle", cycle},
                               {"t_s", head.seconds},
                               {"port_reads", head.reads},
                               {"waits_ms", head.waitedMs},
                               {"values", list}});
    } else if (options.feed) {
      nlohmann::json list = nlohmann::json::array();
      for (double v : values) list.push_back(NumberJson(v));
      out << kFeedMark
          << nlohmann::json{{"cycle", {head.cycle, head.cycles, head.seconds, head.reads, head.waitedMs}},
                            {"values", list}}
                 .dump()
          << std::endl;
    } else if (view) {
      if (!view->Show(LiveTableLines(head, rows, picked, values))) break;  // q
    } else {
      PrintPlainCycle(head, granted.has_value(), rows, picked, values, out);
    }
  }
  if (view) view->Close(out, stubNote.empty() ? std::vector<std::string>{} : std::vector<std::string>{stubNote + "\n"});
  doc["reaches_bus"] = granted.has_value() || stubNote.empty();
  device.ExitDevRun();
  if (options.json) out << doc.dump() << "\n";
  if (!options.vcdPath.empty())
    WriteVcdFile(options.vcdPath, bus,
                 "varnhost run, driver " + library.Path() +
                     (options.hardware ? std::string(", real ports") : ", board " + options.board));
  return 0;
}

double NumberOf(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  const std::string text = value.is_string() ? value.get<std::string>() : "nan";
  return text == "inf" ? HUGE_VAL : text == "-inf" ? -HUGE_VAL : std::nan("");
}

}  // namespace

int RunInOtherBuild(Machine machine, int argc, char** argv, const RunOptions& options) {
  std::string program;
  std::vector<std::string> args = OtherBuildCommand(machine, program);
  if (!LiveWanted(options) || access(program.c_str(), X_OK) != 0) return RunOtherBuild(machine, argc, argv, nullptr);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  args.emplace_back("--feed");
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("cannot create a pipe");
  std::cout.flush();
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("cannot start the " + std::string(MachineWords(machine)) + " build");
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execvp(cargs[0], cargs.data());
    std::cerr << "varnhost: cannot run " << args[0] << " for a " << MachineWords(machine) << " driver\n";
    _exit(2);
  }
  close(fds[1]);
  FILE* in = fdopen(fds[0], "r");
  std::vector<ChannelRow> rows;
  std::vector<size_t> shown;
  std::unique_ptr<LiveView> view;
  std::vector<std::string> after;  // lines that come while the view is up are printed once it is down
  bool quit = false;
  char* buffer = nullptr;
  size_t capacity = 0;
  for (ssize_t n; !quit && (n = getline(&buffer, &capacity, in)) > 0;) {
    const std::string line(buffer, size_t(n));
    if (line[0] != kFeedMark) {
      if (view)
        after.push_back(line);
      else
        std::cout << line << std::flush;
      continue;
    }
    const nlohmann::json doc = nlohmann::json::parse(line.substr(1));
    if (doc.contains("channels")) {
      for (const auto& c : doc["channels"]) rows.push_back({c[0], c[1], c[2]});
      shown = SelectChannels(options.channels, rows);
      view = LiveView::Open();
      continue;
    }
    const auto& h = doc["cycle"];
    const CycleHead head{h[0], h[1], h[2], h[3], h[4]};
    std::vector<double> values;
    for (const auto& v : doc["values"]) values.push_back(NumberOf(v));
    if (view)
      quit = !view->Show(LiveTableLines(head, rows, shown, values));
    else
      PrintPlainCycle(head, false, rows, shown, values, std::cout);
  }
  free(buffer);
  if (quit) kill(child, SIGTERM);  // q: the run ends here
  fclose(in);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (view) view->Close(std::cout, after);
  if (quit) return 0;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::cerr << "varnhost: the " << MachineWords(machine) << " build of varnhost ended on signal " << WTERMSIG(status)
            << "\n";
  return 1;
}

int RunDriver(const std::string& path, const RunOptions& options) {
  // Real ports only for a real target and only when asked for; refused before the driver is loaded.
  if (options.hardware) CheckHardwareRequest(path, options.ports, options.allowSystemPorts);
  DriverLibrary library(path);
  // Real ports wait on the real clock: a call that hangs there is ended all the same.
  InstallTraps(options.realClock && !options.hardware ? 0 : 60);
  return ForTextWidth(library, [&]<class Ch>() { return Run<Ch>(library, options, std::cout); });
}

}  // namespace varnhost
