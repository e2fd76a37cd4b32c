// varnhost run: a driver as a person watches it work, cycle by cycle.
#include "varnhost/commands/run.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "varnhost/commands/pass.h"
#include "varnhost/core/host.h"
#include "varnhost/core/textcodec.h"
#include "varnhost/views/liveview.h"
#include "varnhost/views/vcd.h"

namespace varnhost {
namespace {

// Under --hardware the driver's port instructions reach the machine untrapped.
constexpr const char* kUnseen = "port accesses are not seen under --hardware";

// A double for a JSON document: finite as a number, else "nan", "inf" or "-inf".
nlohmann::json NumberJson(double v) {
  if (std::isfinite(v)) return v;
  return ChannelValueText(v);
}

size_t TerminalRows() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
  return 24;
}

void PrintWrites(const std::vector<BusEvent>& events, std::ostream& out) {
  for (const BusEvent& e : events) {
    if (e.kind == BusEvent::Kind::Out)
      out << "    out" << e.width << " port " << sim::Hex(e.port) << " <- " << sim::Hex(e.value) << "\n";
    else if (e.kind == BusEvent::Kind::Sleep)
      out << "    wait " << e.value << " ms\n";
  }
}

// The channels in columns: name, value; output channels marked.
void PrintGrid(const std::vector<ChannelRow>& channels, const varn::CArray<double>& values, std::ostream& out) {
  constexpr size_t kColumns = 3;
  const size_t rows = (channels.size() + kColumns - 1) / kColumns;
  std::vector<std::string> cells;
  int width = 0;
  for (const ChannelRow& channel : channels) {
    std::string cell = channel.name + (channel.kind < 0 ? " (out)" : "");
    width = std::max(width, DisplayWidth(cell));
    cells.push_back(cell);
  }
  for (size_t r = 0; r < rows; ++r) {
    std::string line = " ";
    for (size_t c = 0; c < kColumns; ++c) {
      const size_t i = c * rows + r;
      if (i >= cells.size()) break;
      std::string value = ChannelValueText(int(i) < values.GetSize() ? values[int(i)] : 0.0);
      line += " " + cells[i] + std::string(size_t(width - DisplayWidth(cells[i]) + 1), ' ');
      line += std::string(value.size() < 14 ? 14 - value.size() : 0, ' ') + value + "   ";
    }
    out << line << "\n";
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
  // On a terminal the channel table is redrawn in place; JSON, other outputs and runs on the real
  // ports (whose accesses go unseen, as each cycle's line says) get every cycle.
  const bool live = !options.json && !options.once && !options.hardware && isatty(STDOUT_FILENO) == 1;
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
  const auto rows = ChannelRows(ChannelListOf(channelNames, channelKinds),
                                options.hardware ? nullptr : sim::FindBoardType(options.board));
  doc["channels"] = nlohmann::json::array();
  for (const ChannelRow& row : rows)
    doc["channels"].push_back({{"index", doc["channels"].size()},
                               {"name", row.name},
                               {"kind", ChannelKindName(row.kind)},
                               {"unit", row.unit}});
  if (device.values.GetSize() < int(rows.size())) device.values.SetSize(int(rows.size()));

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
  if (!runEvents.empty()) {
    text << "  SvrInitDevRun:\n";
    PrintWrites(runEvents, text);
  }
  doc["writes"] = nlohmann::json::array();
  for (size_t w = 0; w < options.writes.size(); ++w) {
    const std::string& command = options.writes[w];
    const ChannelRow& channel = rows[size_t(writes[w].index)];
    const int result = device.DevIOCtrl(varn::BasicCString<Ch>(Codec::FromUtf8(command)));
    text << "write " << command << " -> " << result;
    if (result != 0)
      text << ": the driver did not carry it out\n";
    else if (channel.kind >= 0)
      text << ": channel " << writes[w].index << " (" << channel.name
           << ") is an input; the driver ignores the write\n";
    else
      text << ": channel " << writes[w].index << " (" << channel.name << ") set to "
           << ChannelValueText(writes[w].value) << "\n";
    PrintWrites(bus.TakeEvents(), text);
    doc["writes"].push_back({{"command", command}, {"result", result}});
  }
  doc["board_outputs"] = nlohmann::json::array();
  if (const sim::BoardModel* board = bus.Board())
    for (const auto& line : board->Outputs()) {
      text << "  board: " << line << "\n";
      doc["board_outputs"].push_back(line);
    }
  if (live) text << "\n";

  varn::CArray<int> enabled;
  enabled.SetSize(int(rows.size()));
  for (int i = 0; i < enabled.GetSize(); ++i) enabled[i] = 1;
  LiveView view(out);
  doc["cycles"] = nlohmann::json::array();
  for (int cycle = 1; cycle <= options.cycles; ++cycle) {
    device.CollectDevData(enabled);
    const PassTally pass = TallyPass(bus.TakeEvents());
    const CycleHead head{cycle, options.cycles, double(bus.GetClock().Now()) / 1e6, pass.reads, pass.waitedMs};
    if (options.json) {
      nlohmann::json values = nlohmann::json::array();
      for (size_t i = 0; i < rows.size(); ++i) values.push_back(NumberJson(device.values[int(i)]));
      doc["cycles"].push_back({{"cycle", cycle},
                               {"t_s", head.seconds},
                               {"port_reads", head.reads},
                               {"waits_ms", head.waitedMs},
                               {"values", values}});
    } else if (live) {
      std::vector<double> values;
      for (size_t i = 0; i < rows.size(); ++i) values.push_back(device.values[int(i)]);
      view.Draw(LiveTableLines(head, rows, values), TerminalRows());
    } else {
      char line[160];
      if (granted)
        std::snprintf(line, sizeof line, "\ncycle %d  (t = %.6f s; %s, %llu ms of waits)\n", cycle, head.seconds,
                      kUnseen, head.waitedMs);
      else
        std::snprintf(line, sizeof line, "\ncycle %d  (t = %.3f s; %d port reads, %llu ms of waits)\n", cycle,
                      head.seconds, head.reads, head.waitedMs);
      out << line;
      PrintGrid(rows, device.values, out);
      out.flush();
    }
  }
  device.ExitDevRun();
  if (options.json) out << doc.dump() << "\n";
  if (!options.vcdPath.empty())
    WriteVcdFile(options.vcdPath, bus,
                 "varnhost run, driver " + library.Path() +
                     (options.hardware ? std::string(", real ports") : ", board " + options.board));
  return 0;
}

}  // namespace

int RunDriver(const std::string& path, const RunOptions& options) {
  // Real ports only for a real target and only when asked for; refused before the driver is loaded.
  if (options.hardware) CheckHardwareRequest(path, options.ports, options.allowSystemPorts);
  DriverLibrary library(path);
  // Real ports wait on the real clock: a call that hangs there is ended all the same.
  InstallTraps(options.realClock && !options.hardware ? 0 : 60);
  return ForTextWidth(library, [&]<class Ch>() { return Run<Ch>(library, options, std::cout); });
}

}  // namespace varnhost
