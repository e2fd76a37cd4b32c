/*
 * Lays out the channel table for a person watching a run, in one of two forms. In the full-screen
 * form, LiveTableLines builds one cycle's lines, LiveView::Show hands them over, reads pending
 * keys and redraws, and Close leaves the screen and reprints the last table. In the plain form,
 * PrintPlainCycle writes each cycle as it comes. SelectChannels picks the shown channel indexes
 * once from the --channels text, and both forms index the channel rows and values through them.
 * LiveView keeps the table lines and the scroll position between cycles, so Show must follow Open
 * and precede Close.
 */
#include "varnhost/views/liveview.h"

#include <langinfo.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "varnhost/core/textcodec.h"

namespace varnhost {
namespace {

// Bytes are taken as unsigned char because std::tolower is undefined for negative values, which
// UTF-8 bytes of Chinese names would be as plain char; those bytes stay unchanged, so only ASCII
// letters fold.
std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Fewer than ten digits keeps the value at or below 999,999,999, so the later std::stoul cannot
// throw out_of_range.
bool WholeNumber(const std::string& text) {
  return !text.empty() && text.size() < 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Byte count of a UTF-8 sequence from its lead byte; a continuation byte (0x80-0xBF) or ASCII
// counts as one, so a broken sequence still advances.
size_t Utf8Length(unsigned char lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1; }

// Pads by display width rather than byte count, so a name whose characters take two columns each
// lines up with ASCII ones.
std::string PadRight(const std::string& text, int width) {
  return text + std::string(size_t(std::max(0, width - DisplayWidth(text))), ' ');
}

std::string PadLeft(const std::string& text, int width) {
  return std::string(size_t(std::max(0, width - DisplayWidth(text))), ' ') + text;
}

// Falls back to 132 columns when output is not a terminal, the size query fails or it reports zero
// columns.
int TerminalColumns() {
  winsize size{};
  if (isatty(STDOUT_FILENO) == 1 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 132;
}

}  // namespace

std::vector<size_t> SelectChannels(const std::string& selection, const std::vector<ChannelRow>& channels) {
  // An empty selection starts with every channel picked and skips the loop below.
  std::vector<bool> picked(channels.size(), selection.empty());
  auto refuse = [&](const std::string& item, const std::string& why) {
    throw std::invalid_argument("--channels \"" + item + "\": " + why + " (the driver has " +
                                std::to_string(channels.size()) + " channels, 0 to " +
                                std::to_string(int(channels.size()) - 1) + ")");
  };
  size_t start = 0;
  // The `<=` lets an item end at the text's end: for "1,2" the last comma is taken at size(),
  // start becomes size()+1 and the loop stops, while "1," leaves an empty last item, which is
  // refused.
  while (!selection.empty() && start <= selection.size()) {
    const size_t comma = std::min(selection.find(',', start), selection.size());
    const std::string item = selection.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) refuse(selection, "an empty item");
    bool found = false;
    // A name is tried first, so a channel named like a number or range ("3") is matched by name
    // before being read as an index.
    const bool prefix = item.back() == '*';
    const std::string wanted = Lower(prefix ? item.substr(0, item.size() - 1) : item);
    for (size_t i = 0; i < channels.size(); ++i) {
      const std::string name = Lower(channels[i].name);
      // rfind(wanted, 0) == 0 tests for a prefix; every matching channel is picked, not only the
      // first.
      if (prefix ? name.rfind(wanted, 0) == 0 : name == wanted) picked[i] = found = true;
    }
    if (found) continue;
    // With no dash, first and last are the same text, so "5" is the range 5-5; "31-46" picks 31
    // through 46 inclusive.
    const size_t dash = item.find('-');
    const std::string first = item.substr(0, dash), last = dash == std::string::npos ? first : item.substr(dash + 1);
    if (!WholeNumber(first) || !WholeNumber(last)) refuse(item, "no channel of that name, nor an index or a range");
    const size_t from = std::stoul(first), to = std::stoul(last);
    if (from > to) refuse(item, "a range runs from the lower index to the higher");
    // Checking only the upper end suffices because from <= to is already known.
    if (to >= channels.size()) refuse(item, "no channel " + std::to_string(to));
    for (size_t i = from; i <= to; ++i) picked[i] = true;
  }
  std::vector<size_t> shown;
  for (size_t i = 0; i < channels.size(); ++i)
    if (picked[i]) shown.push_back(i);
  return shown;
}

// Missing values show as 0.0. Widths are the widest cell per column by display width, the header
// row included, so every row lines up.
std::vector<std::string> LiveTableLines(const CycleHead& head, const std::vector<ChannelRow>& channels,
                                        const std::vector<size_t>& shown, const std::vector<double>& values) {
  char title[200];
  std::snprintf(title, sizeof title, "cycle %d of %d   t = %.3f s   %d port reads, %llu ms of waits", head.cycle,
                head.cycles, head.seconds, head.reads, head.waitedMs);
  std::vector<std::vector<std::string>> rows = {{"#", "channel", "kind", "value", "unit"}};
  for (size_t i : shown)
    rows.push_back({std::to_string(i), channels[i].name, ChannelKindName(channels[i].kind),
                    ChannelValueText(i < values.size() ? values[i] : 0.0), channels[i].unit});
  std::vector<int> widths(5, 0);
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  std::vector<std::string> lines = {title};
  for (const auto& row : rows) {
    std::string line = " ";
    for (size_t c = 0; c < row.size(); ++c)  // numbers to the right, words to the left
      line += " " + (c == 0 || c == 3 ? PadLeft(row[c], widths[c]) : PadRight(row[c], widths[c])) + " ";
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Under realPorts the head line reports no port reads and gives the time to microseconds.
void PrintPlainCycle(const CycleHead& head, bool realPorts, const std::vector<ChannelRow>& channels,
                     const std::vector<size_t>& shown, const std::vector<double>& values, std::ostream& out) {
  char line[200];
  if (realPorts)
    std::snprintf(line, sizeof line,
                  "\ncycle %d  (t = %.6f s; port accesses are not seen under --hardware, %llu ms of waits)\n",
                  head.cycle, head.seconds, head.waitedMs);
  else
    std::snprintf(line, sizeof line, "\ncycle %d  (t = %.3f s; %d port reads, %llu ms of waits)\n", head.cycle,
                  head.seconds, head.reads, head.waitedMs);
  out << line;
  // A cell: index, name (output channels marked), value, unit; every cell as wide as the widest.
  int indexWidth = 1, nameWidth = 0, valueWidth = 0, unitWidth = 0;
  for (size_t i : shown) {
    indexWidth = std::max(indexWidth, int(std::to_string(i).size()));
    // Output channels (negative kind) carry " (out)" after the name, so the name width includes
    // it.
    nameWidth = std::max(nameWidth, DisplayWidth(channels[i].name + (channels[i].kind < 0 ? " (out)" : "")));
    valueWidth = std::max(valueWidth, int(ChannelValueText(i < values.size() ? values[i] : 0.0).size()));
    unitWidth = std::max(unitWidth, DisplayWidth(channels[i].unit));
  }
  const int cellWidth = indexWidth + 1 + nameWidth + 2 + valueWidth + 1 + unitWidth + 4;
  // Between one and three cells per line: with 132 columns and a cell of 40, (132 - 2) / 40 gives
  // 3.
  const size_t columns = size_t(std::clamp((TerminalColumns() - 2) / std::max(cellWidth, 1), 1, 3));
  // Cells fill down each column before the next: with 7 channels and 3 columns there are 3 rows,
  // column 0 holding shown[0..2], column 1 shown[3..5] and column 2 shown[6]. With no channels
  // shown, no rows are printed.
  const size_t rows = (shown.size() + columns - 1) / columns;
  for (size_t r = 0; r < rows; ++r) {
    std::string text = " ";
    for (size_t c = 0; c < columns; ++c) {
      const size_t k = c * rows + r;
      if (k >= shown.size()) break;
      const size_t i = shown[k];
      text += " " + PadLeft(std::to_string(i), indexWidth) + " " +
              PadRight(channels[i].name + (channels[i].kind < 0 ? " (out)" : ""), nameWidth) + "  " +
              PadLeft(ChannelValueText(i < values.size() ? values[i] : 0.0), valueWidth) + " " +
              PadRight(channels[i].unit, unitWidth) + "   ";
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out << text << "\n";
  }
  out.flush();
}

// Stops before the first character that would pass the column count, so a two-column character is
// never split at the edge.
std::string FitColumns(const std::string& utf8, int columns) {
  std::string fitted;
  int width = 0;
  for (size_t i = 0; i < utf8.size();) {
    // The length is clamped to the bytes left, so a truncated sequence at the end cannot read past
    // the string.
    const size_t length = std::min(Utf8Length(static_cast<unsigned char>(utf8[i])), utf8.size() - i);
    const std::string character = utf8.substr(i, length);
    width += DisplayWidth(character);
    if (width > columns) break;
    fitted += character;
    i += length;
  }
  return fitted;
}

#if VARNHOST_CURSES
}  // namespace varnhost

// terminfo names its capabilities as macros (lines, columns): it comes after the code above.
#include <curses.h>
#include <term.h>

namespace varnhost {

// setupterm loads the terminal description only to test it; del_curterm frees it again, so newterm
// in Open starts fresh.
bool LiveViewPossible() {
  if (isatty(STDOUT_FILENO) != 1) return false;
  const char* term = getenv("TERM");
  if (term == nullptr || *term == 0) return false;
  int error = 0;
  if (setupterm(nullptr, STDOUT_FILENO, &error) != OK) return false;
  // A terminal without cursor addressing (TERM=dumb, a printing terminal) takes the plain form.
  const char* address = tigetstr(const_cast<char*>("cup"));
  // tigetstr gives (char*)-1 when "cup" is not a string capability and nullptr when the terminal
  // lacks it; "hc" marks a hardcopy terminal.
  const bool can = address != nullptr && address != reinterpret_cast<char*>(-1) && !tigetflag(const_cast<char*>("hc"));
  del_curterm(cur_term);
  cur_term = nullptr;
  return can;
}

std::unique_ptr<LiveView> LiveView::Open() {
  if (!LiveViewPossible()) return nullptr;
  // Chinese channel names reach the terminal as UTF-8 only under a UTF-8 character type.
  if (std::setlocale(LC_CTYPE, "") == nullptr || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
    std::setlocale(LC_CTYPE, "C.UTF-8");
  // The screen is bound to stdout and stdin explicitly rather than through initscr.
  if (newterm(nullptr, stdout, stdin) == nullptr) return nullptr;
  // ncurses takes SIGWINCH without restarting what it interrupts, so a resized window would cut short
  // a blocking read elsewhere (the rows relayed by another build's varnhost). Keys are polled here,
  // never waited for, so the interrupted calls may simply go on.
  struct sigaction resized {};
  // SA_RESTART is added only when an ordinary handler (ncurses's own) is installed; default,
  // ignored and three-argument handlers are left as they are.
  if (sigaction(SIGWINCH, nullptr, &resized) == 0 && (resized.sa_flags & SA_SIGINFO) == 0 &&
      resized.sa_handler != SIG_DFL && resized.sa_handler != SIG_IGN) {
    resized.sa_flags |= SA_RESTART;
    sigaction(SIGWINCH, &resized, nullptr);
  }
  std::unique_ptr<LiveView> view(new LiveView());
  view->open_ = true;
  cbreak();
  noecho();
  curs_set(0);
  keypad(stdscr, TRUE);
  // getch returns ERR at once when no key is waiting, so Show drains the keys already typed and
  // never blocks a cycle.
  nodelay(stdscr, TRUE);
  typeahead(-1);  // keys typed ahead wait their turn; they do not cut a drawing short
  return view;
}

// Restores the terminal even when Close was never called, as when a run ends by an exception.
LiveView::~LiveView() {
  if (open_) {
    endwin();
    open_ = false;
  }
}

// A table of fewer than two lines has no channel rows, only what it has of head and header.
size_t LiveView::Fixed() const { return std::min<size_t>(2, lines_.size()); }

// Rows for channels: the screen less the head, the header and the line that says where we are.
size_t LiveView::Room() const { return size_t(std::max(LINES - int(Fixed()) - 1, 1)); }

// Top row that puts the table's last row on the screen's last channel line: 50 rows in 21 lines of
// room gives 29; a table that fits gives 0.
size_t LiveView::LastTop() const {
  const size_t total = lines_.size() - Fixed();
  return total > Room() ? total - Room() : 0;
}

void LiveView::Draw() {
  // Clamped to at least 1 so the arithmetic below holds on a zero-sized window.
  const int rows = std::max(LINES, 1), width = std::max(COLS, 1);
  const size_t fixed = Fixed(), total = lines_.size() - fixed, room = Room();
  top_ = std::min(top_, LastTop());  // a taller window, or a shorter table, shows more
  erase();
  int y = 0;
  for (size_t i = 0; i < fixed && y < rows; ++i) mvaddstr(y++, 0, FitColumns(lines_[i], width).c_str());
  // Stops one line short of the bottom, which is kept for the status line.
  for (size_t i = top_; i < total && i < top_ + room && y < rows - 1; ++i)
    mvaddstr(y++, 0, FitColumns(lines_[fixed + i], width).c_str());
  const size_t last = std::min(total, top_ + room);
  const std::string where =
      total == 0 ? "no channels shown"
                 : "channels " + std::to_string(top_ + 1) + "-" + std::to_string(last) + " of " + std::to_string(total);
  const std::string keys = total > room ? "   arrows, PgUp/PgDn, Home/End scroll; q ends" : "   q ends";
  attron(A_REVERSE);
  mvaddstr(rows - 1, 0, FitColumns(where + keys, width).c_str());
  attroff(A_REVERSE);
  refresh();
}

bool LiveView::Show(std::vector<std::string> table) {
  lines_ = std::move(table);
  bool going = true;
  // Keys are read only when stdin is a terminal, so piped input is never taken as keystrokes.
  if (isatty(STDIN_FILENO) == 1)
    for (int key = getch(); key != ERR; key = getch()) {
      const size_t page = Room(), last = LastTop();
      switch (key) {
        case KEY_DOWN:
        case 'j': top_ = std::min(top_ + 1, last); break;
        case KEY_UP:
        // Subtracting at most top_ keeps the unsigned position from wrapping below zero; Page Up
        // does the same.
        case 'k': top_ -= std::min<size_t>(top_, 1); break;
        case KEY_NPAGE:
        case ' ': top_ = std::min(top_ + page, last); break;
        case KEY_PPAGE:
        case 'b': top_ -= std::min(top_, page); break;
        case KEY_HOME:
        case 'g': top_ = 0; break;
        case KEY_END:
        case 'G': top_ = last; break;
        case 'q':
        // Keys after q are still drained, so a later scroll in the same batch still applies.
        case 'Q': going = false; break;
        default: break;  // KEY_RESIZE among them: LINES and COLS are new, the drawing below follows
      }
    }
  Draw();
  return going;
}

// The lines in said are written as given, without an added newline, while each table line gets
// one.
void LiveView::Close(std::ostream& out, const std::vector<std::string>& said) {
  if (!open_) return;
  endwin();
  open_ = false;
  for (const auto& line : said) out << line;
  for (const auto& line : lines_) out << line << "\n";
  out.flush();
}

#else  // the builds for other machines leave the view to varnhost's build for this machine

bool LiveViewPossible() { return false; }
// Without ncurses the view never opens, so callers always take the plain form.
std::unique_ptr<LiveView> LiveView::Open() { return nullptr; }
LiveView::~LiveView() = default;
void LiveView::Draw() {}
size_t LiveView::Fixed() const { return 0; }
size_t LiveView::Room() const { return 0; }
size_t LiveView::LastTop() const { return 0; }
bool LiveView::Show(std::vector<std::string> table) {
  lines_ = std::move(table);
  return true;
}
void LiveView::Close(std::ostream&, const std::vector<std::string>&) {}

#endif

}  // namespace varnhost
