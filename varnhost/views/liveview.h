// The channel table of varnhost run as a person watches it: on a terminal a full-screen view redrawn
// after every cycle, scrolled with the keys; elsewhere (a pipe, a file, TERM=dumb) printed once per
// cycle.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "varnhost/core/channels.h"

namespace varnhost {

struct CycleHead {
  int cycle = 0, cycles = 0;
  double seconds = 0;  // the clock's time after the cycle
  int reads = 0;
  unsigned long long waitedMs = 0;
};

// The channels --channels picks: a comma-separated list of indexes, index ranges (31-46) and
// channel names (any letter case; a trailing * takes every name that starts so), in index order.
// Empty: every channel. A name or index the table does not have throws std::invalid_argument.
std::vector<size_t> SelectChannels(const std::string& selection, const std::vector<ChannelRow>& channels);

// The table's lines for one cycle: a head line, the column header, then index, channel, kind, value
// and unit of each shown channel in columns lined up by display width.
std::vector<std::string> LiveTableLines(const CycleHead& head, const std::vector<ChannelRow>& channels,
                                        const std::vector<size_t>& shown, const std::vector<double>& values);

// The plain form of one cycle: the channels in columns as wide as the terminal (or 132 columns),
// each with its index, name, value and unit; output channels marked.
void PrintPlainCycle(const CycleHead& head, bool realPorts, const std::vector<ChannelRow>& channels,
                     const std::vector<size_t>& shown, const std::vector<double>& values, std::ostream& out);

// Whether standard output is a terminal the full-screen view can draw on (it can address the
// cursor: not TERM=dumb).
bool LiveViewPossible();

// The full-screen view (ncurses). The head and the column header stay at the top; the rows scroll
// with the arrow keys, PgUp/PgDn (or space and b), Home and End; q ends the run; a resized window
// is drawn anew. Keys are read from the terminal between cycles.
class LiveView {
 public:
  // nullptr when the terminal cannot take it.
  static std::unique_ptr<LiveView> Open();
  ~LiveView();
  // Draws the cycle's lines (head, header, rows) and takes the keys typed since; false once q is typed.
  bool Show(std::vector<std::string> lines);
  // Leaves the full-screen view; the lines said meanwhile, then the last cycle's table whole, stay
  // printed on the terminal.
  void Close(std::ostream& out, const std::vector<std::string>& said = {});

 private:
  LiveView() = default;
  void Draw();
  size_t Fixed() const;    // the lines that stay at the top: the head and the column header
  size_t Room() const;     // the rows for channels
  size_t LastTop() const;  // the first row shown at the end of the table
  std::vector<std::string> lines_;
  // Used only where ncurses is linked (this machine's build); the other builds hand the view over.
  [[maybe_unused]] size_t top_ = 0;  // the first row shown
  [[maybe_unused]] bool open_ = false;
};

// Cuts a line to the columns a terminal has (display width, not bytes).
std::string FitColumns(const std::string& utf8, int columns);

}  // namespace varnhost
