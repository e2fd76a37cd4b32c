#include "varnhost/views/vcd.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "varnhost/core/outfile.h"

namespace varnhost {
namespace {

std::string Binary(uint32_t value) {
  if (value == 0) return "0";
  std::string bits;
  for (; value != 0; value >>= 1) bits.insert(bits.begin(), char('0' + (value & 1)));
  return bits;
}

// Short printable identifiers: !, %, &, ... then two characters and more ('#' and '$' left out,
// as they open times and keywords).
std::string Identifier(size_t n) {
  static const std::string alphabet = [] {
    std::string a;
    for (char c = '!'; c <= '~'; ++c)
      if (c != '#' && c != '$') a += c;
    return a;
  }();
  std::string id;
  do {
    id += alphabet[n % alphabet.size()];
    n /= alphabet.size();
  } while (n != 0);
  return id;
}

struct Signal {
  std::string id, name;
  int width;
};

// Value changes in time order, each signal at most once per time: a second change of one signal at
// the same time (two accesses within the clock's resolution) moves 1 ns on.
class Timeline {
 public:
  explicit Timeline(std::ostream& out) : out_(out) {}
  void Change(int64_t ns, const std::string& id, const std::string& value) {
    if (ns < now_) ns = now_;
    if (ns == now_ && changed_.count(id) != 0) ns = now_ + 1;
    if (ns != now_ || !started_) {
      out_ << "#" << ns << "\n";
      now_ = ns;
      changed_.clear();
      started_ = true;
    }
    changed_.insert(id);
    out_ << value << " " << id << "\n";
  }
  int64_t Now() const { return now_; }

 private:
  std::ostream& out_;
  int64_t now_ = 0;
  bool started_ = false;
  std::set<std::string> changed_;
};

}  // namespace

std::string VcdSignalName(const BusEvent& event) {
  char name[48];
  std::snprintf(name, sizeof name, "%s%s%d_0x%04X", event.via == Via::Memory ? "mem_" : "",
                event.kind == BusEvent::Kind::In ? "in" : "out", event.width, event.port);
  return name;
}

void WriteVcd(std::ostream& out, const std::vector<BusEvent>& trace, const std::string& comment, bool cut) {
  // The signals, in the order of the ports and directions.
  std::map<std::string, Signal> signals;
  for (const BusEvent& e : trace)
    if (e.kind != BusEvent::Kind::Sleep) signals.emplace(VcdSignalName(e), Signal{"", VcdSignalName(e), e.width});
  const std::string waitId = Identifier(0);
  size_t next = 1;
  for (auto& [name, s] : signals) s.id = Identifier(next++);

  out << "$comment " << comment << (cut ? " (the trace is cut after its first events)" : "") << " $end\n";
  out << "$version varnhost $end\n$timescale 1ns $end\n$scope module bus $end\n";
  out << "$var integer 32 " << waitId << " wait_ms $end\n";
  for (const auto& [name, s] : signals) out << "$var wire " << s.width << " " << s.id << " " << name << " $end\n";
  out << "$upscope $end\n$enddefinitions $end\n";
  out << "$dumpvars\nb0 " << waitId << "\n";
  for (const auto& [name, s] : signals) out << "bx " << s.id << "\n";
  out << "$end\n";

  Timeline line(out);
  bool waiting = false;
  int64_t waitEnd = 0;
  for (const BusEvent& e : trace) {
    const int64_t ns = e.at * 1000;
    // The wait before this event is over; a wait that starts right then shows its own length.
    if (waiting && !(e.kind == BusEvent::Kind::Sleep && e.value != 0 && ns == waitEnd))
      line.Change(std::min(waitEnd, std::max(ns, line.Now())), waitId, "b0");
    waiting = false;
    if (e.kind == BusEvent::Kind::Sleep) {
      line.Change(ns, waitId, "b" + Binary(e.value));
      waiting = e.value != 0;
      waitEnd = line.Now() + int64_t(e.value) * 1000000;
    } else {
      line.Change(ns, signals.at(VcdSignalName(e)).id, "b" + Binary(e.value));
    }
  }
  if (waiting) line.Change(waitEnd, waitId, "b0");
}

void WriteVcdFile(const std::string& path, const Bus& bus, const std::string& comment) {
  std::ostringstream out;
  WriteVcd(out, bus.Trace(), comment, bus.TraceCut());
  WriteWholeFile(path, out.str(), "the waveform file");
}

}  // namespace varnhost
