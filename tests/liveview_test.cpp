// varnhost run on a terminal: the live view in a pseudo-terminal, its screen read back through a
// terminal emulator (libvterm); the plain form on a dumb terminal; bench's progress line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <regex>

#include "support/varnhost_runner.h"

// terminfo, last: it names its capabilities as macros, three of which are common words.
#include <term.h>
#undef bell
#undef columns
#undef lines

using namespace varntest;

namespace {

struct TerminalRun {
  std::string output;  // what varnhost wrote to the terminal
  int status = -1;
};

struct Started {
  pid_t child = -1;
  int master = -1;  // the pseudo-terminal's master side
};

// Starts varnhost in a pseudo-terminal of the given size and TERM; returns once it runs.
Started StartOnATerminal(const std::vector<std::string>& args, unsigned short rows, unsigned short columns,
                         const char* term) {
  int started[2];
  EXPECT_EQ(pipe2(started, O_CLOEXEC), 0);
  int master = -1;
  winsize size{rows, columns, 0, 0};
  const pid_t child = forkpty(&master, nullptr, nullptr, &size);
  if (child == 0) {
    // Typed keys are neither echoed nor held for a whole line, whatever the view does when.
    termios modes{};
    tcgetattr(STDIN_FILENO, &modes);
    modes.c_lflag &= ~tcflag_t(ECHO | ICANON);
    tcsetattr(STDIN_FILENO, TCSANOW, &modes);
    setenv("TERM", term, 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    std::vector<std::string> argv = {VarnhostProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(started[1]);
  char byte;
  while (read(started[0], &byte, 1) > 0) {
  }  // the pipe closes when the child has set its terminal up and started varnhost
  close(started[0]);
  return {child, master};
}

// Reads what varnhost writes until it closes the terminal; its exit status.
int WaitForTheEnd(const Started& started, std::string& output) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(started.master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    output.append(buffer, size_t(n));
  }
  int status = -1;
  waitpid(started.child, &status, 0);
  close(started.master);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs varnhost in a pseudo-terminal of the given size and TERM, with keys typed before it starts
// (they wait in the terminal's input until the view reads them, after the first cycle).
TerminalRun OnATerminal(const std::vector<std::string>& args, unsigned short rows, unsigned short columns,
                        const std::string& keys = "", const char* term = "xterm") {
  const Started started = StartOnATerminal(args, rows, columns, term);
  const int master = started.master;
  if (!keys.empty()) {
    EXPECT_EQ(write(master, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  TerminalRun run;
  run.status = WaitForTheEnd(started, run.output);
  return run;
}

// A terminal emulator's screen after the given output, row by row, trailing blanks dropped.
class Screen {
 public:
  Screen(int rows, int columns) : rows_(rows), columns_(columns), vt_(vterm_new(rows, columns)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~Screen() { vterm_free(vt_); }
  void Resize(int rows, int columns) {
    rows_ = rows, columns_ = columns;
    vterm_set_size(vt_, rows, columns);
  }
  void Feed(const std::string& bytes) {
    // The line discipline sends each line feed as CR LF, as a terminal expects.
    vterm_input_write(vt_, bytes.data(), bytes.size());
  }
  std::vector<std::string> Rows() const {
    std::vector<std::string> lines;
    for (int r = 0; r < rows_; ++r) {
      std::string text(size_t(columns_) * 4 + 1, '\0');
      const size_t n = vterm_screen_get_text(screen_, text.data(), text.size(), VTermRect{r, r + 1, 0, columns_});
      text.resize(n);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
      lines.push_back(text);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

 private:
  int rows_, columns_;
  VTerm* vt_;
  VTermScreen* screen_;
};

// A key as the terminal type sends it (terminfo).
std::string Key(const char* capability) {
  static const bool ready = [] {
    int error = 0;
    return setupterm(const_cast<char*>("xterm"), -1, &error) == 0;
  }();
  EXPECT_TRUE(ready);
  const char* text = tigetstr(const_cast<char*>(capability));
  EXPECT_TRUE(text != nullptr && text != reinterpret_cast<char*>(-1)) << capability;
  return text;
}

// The view's last frame and, after it is closed, the terminal it leaves (the last table printed).
struct Screens {
  std::vector<std::string> view, left;
};

Screens ScreensOf(const std::string& output, int rows, int columns) {
  const std::string leave = "\x1b[?1049l";  // xterm leaves the alternate screen
  const size_t at = output.rfind(leave);
  EXPECT_NE(at, std::string::npos) << "the view was not drawn";
  Screen screen(rows, columns);
  Screens result;
  if (at == std::string::npos) {
    screen.Feed(output);
    result.left = screen.Rows();
    return result;
  }
  screen.Feed(output.substr(0, at));
  result.view = screen.Rows();
  screen.Feed(output.substr(at));
  result.left = screen.Rows();
  return result;
}

// A value as run --json gives it, in the table's text: whole numbers plainly, others with six
// decimals where those give the value back, else the fewest digits that do.
std::string ValueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  const double d = v.get<double>();
  char text[64];
  std::snprintf(text, sizeof text, d == double(int64_t(d)) ? "%.0f" : "%.6f", d);
  for (int digits = 1; std::strtod(text, nullptr) != d && digits <= 17; ++digits)
    std::snprintf(text, sizeof text, "%.*g", digits, d);
  return text;
}

int DisplayWidth(const std::string& utf8) {
  int width = 0;
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    width += len == 3 ? 2 : 1;  // the Chinese texts of these boards are three-byte characters
    i += len;
  }
  return width;
}

std::string Escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Output lines, without the carriage returns a terminal's line discipline adds.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text)
    if (c == '\n')
      lines.push_back(line), line.clear();
    else if (c != '\r')
      line += c;
  lines.push_back(line);
  return lines;
}

// Whether a line of the plain form holds the cell of channel i: index, name, value, unit.
bool HasCell(const std::vector<std::string>& lines, const Json& doc, size_t i) {
  const Json& c = doc["channels"][i];
  const bool output = c["kind"].get<std::string>().find("out") != std::string::npos;
  const std::regex cell("(^|  )" + std::to_string(i) + " " + Escaped(c["name"].get<std::string>()) +
                        (output ? " \\(out\\)" : "") + " +" + Escaped(ValueText(doc["cycles"].back()["values"][i])) +
                        " " + Escaped(c["unit"].get<std::string>()) + "( |$)");
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_search(l, cell); });
}

Json JsonRun(std::vector<std::string> args) {
  args.push_back("--json");
  const HostRun run = RunVarnhost(args);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.answer;
}

// A row of the table: index, channel, kind, value and unit of channel i, the value's end lined up
// under the header's "value" by display width.
void ExpectRow(const std::string& line, const Json& doc, size_t i, int valueEnd) {
  const Json& c = doc["channels"][i];
  const std::string unit = c["unit"].get<std::string>();
  const std::string tail = ValueText(doc["cycles"].back()["values"][i]) + "  " + unit;
  EXPECT_NE(unit, "") << c;
  ASSERT_GE(line.size(), tail.size()) << line;
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
  EXPECT_EQ(DisplayWidth(line.substr(0, line.size() - unit.size() - 2)), valueEnd) << line;
  EXPECT_TRUE(
      std::regex_search(line, std::regex("^ +" + std::to_string(i) + " +" + Escaped(c["name"].get<std::string>()) +
                                         " +" + c["kind"].get<std::string>() + " ")))
      << line;
}

// The table left on the terminal: the head of the last cycle, the header, then the given channels.
void ExpectTable(const std::vector<std::string>& screen, const Json& doc, const std::vector<size_t>& shown) {
  size_t head = screen.size();
  for (size_t i = 0; i < screen.size(); ++i)
    if (screen[i].rfind("cycle ", 0) == 0) head = i;
  ASSERT_LT(head, screen.size());
  const std::string cycles = std::to_string(doc["cycles"].size());
  EXPECT_EQ(screen[head].rfind("cycle " + cycles + " of ", 0), 0u) << screen[head];
  ASSERT_EQ(screen.size(), head + 2 + shown.size()) << screen.back();
  EXPECT_TRUE(std::regex_match(screen[head + 1], std::regex(" +# +channel +kind +value +unit"))) << screen[head + 1];
  const int valueEnd = DisplayWidth(screen[head + 1].substr(0, screen[head + 1].find("value") + 5));
  for (size_t k = 0; k < shown.size(); ++k) ExpectRow(screen[head + 2 + k], doc, shown[k], valueEnd);
}

std::vector<size_t> Indexes(size_t from, size_t to) {
  std::vector<size_t> list;
  for (size_t i = from; i <= to; ++i) list.push_back(i);
  return list;
}

struct LiveCase {
  const char* file;
  const char* board;
  std::vector<std::string> extra;
};

class LiveView : public ::testing::TestWithParam<LiveCase> {};
INSTANTIATE_TEST_SUITE_P(Boards, LiveView,
                         ::testing::Values(LiveCase{"TavrelE.drv", "tavrel", {"--input", "ad0=1.25"}},
                                           LiveCase{"Gurnish.dll", "gurnish", {}},
                                           LiveCase{"StavikE.drv", "stavik", {}}),
                         [](const auto& info) { return std::string(info.param.board); });

// A terminal tall enough: the view shows every channel, and once the run ends the last cycle's
// table stays on the terminal with the values and units --json gives.
TEST_P(LiveView, ShowsTheLastCycleWithUnits) {
  std::vector<std::string> args = {"run", Dist(GetParam().file), "--board", GetParam().board, "--cycles", "3"};
  args.insert(args.end(), GetParam().extra.begin(), GetParam().extra.end());
  const TerminalRun run = OnATerminal(args, 70, 120);
  ASSERT_EQ(run.status, 0) << run.output;
  const Json doc = JsonRun(args);
  const size_t count = doc["channels"].size();
  const Screens screens = ScreensOf(run.output, 70, 120);
  ASSERT_EQ(screens.view.size(), 70u);  // the status line at the bottom
  EXPECT_EQ(screens.view[0].rfind("cycle 3 of 3   t ", 0), 0u) << screens.view[0];
  const int valueEnd = DisplayWidth(screens.view[1].substr(0, screens.view[1].find("value") + 5));
  for (size_t i = 0; i < count; ++i) ExpectRow(screens.view[2 + i], doc, i, valueEnd);
  EXPECT_EQ(screens.view.back(), "channels 1-" + std::to_string(count) + " of " + std::to_string(count) + "   q ends");
  ExpectTable(screens.left, doc, Indexes(0, count - 1));
}

// The keys scroll the rows of a small terminal under a head and header that stay; the status line
// says which rows stand. Keys typed ahead are taken after the first cycle.
TEST(LiveViewKeys, ScrollTheRowsOfASmallTerminal) {
  struct Case {
    std::vector<const char*> keys;  // terminfo capabilities
    size_t top;                     // the first channel shown
  };
  // 12 rows: head, header, 9 channel rows, status line; Tavrel has 47 channels.
  const Case cases[] = {{{}, 0},
                        {{"knp"}, 9},
                        {{"knp", "knp", "kpp"}, 9},
                        {{"kcud1", "kcud1", "kcuu1"}, 1},
                        {{"kend"}, 38},
                        {{"kend", "knp", "khome"}, 0},
                        {{"kend", "kcud1"}, 38}};
  for (const char* file : {"TavrelE.drv", "Tavrel.dll"}) {
    const std::vector<std::string> args = {"run", Dist(file), "--board", "tavrel", "--cycles", "2"};
    const Json doc = JsonRun(args);
    ASSERT_EQ(doc["channels"].size(), 47u);
    for (const Case& c : cases) {
      std::string keys, names;
      for (const char* k : c.keys) keys += Key(k), names += std::string(k) + " ";
      SCOPED_TRACE(std::string(file) + " keys " + names);
      const TerminalRun run = OnATerminal(args, 12, 80, keys);
      ASSERT_EQ(run.status, 0) << run.output;
      const Screens screens = ScreensOf(run.output, 12, 80);
      ASSERT_EQ(screens.view.size(), 12u);
      EXPECT_EQ(screens.view[0].rfind("cycle 2 of 2", 0), 0u);
      const int valueEnd = DisplayWidth(screens.view[1].substr(0, screens.view[1].find("value") + 5));
      for (size_t row = 0; row < 9; ++row) ExpectRow(screens.view[2 + row], doc, c.top + row, valueEnd);
      EXPECT_EQ(screens.view[11].rfind("channels " + std::to_string(c.top + 1) + "-" + std::to_string(c.top + 9) +
                                           " of 47   arrows, PgUp/PgDn, Home/End scroll; q ends",
                                       0),
                0u)
          << screens.view[11];
    }
  }
}

// q ends a long run after the cycle in progress, with exit status 0.
TEST(LiveViewKeys, QEndsTheRun) {
  const TerminalRun run =
      OnATerminal({"run", Dist("TavrelE.drv"), "--board", "tavrel", "--cycles", "1000000"}, 60, 100, "q");
  ASSERT_EQ(run.status, 0) << run.output;
  const auto left = ScreensOf(run.output, 60, 100).left;
  ASSERT_FALSE(left.empty());
  EXPECT_NE(std::find_if(left.begin(), left.end(),
                         [](const std::string& l) { return l.rfind("cycle 1 of 1000000 ", 0) == 0; }),
            left.end());
}

// A resized window is drawn anew at its new size: the head, the rows that fit and the status line
// that says which, every line cut to the new width; grown, then shrunk. The 32-bit build's view is
// drawn by this machine's varnhost from the rows it relays.
TEST(LiveViewKeys, FollowsAResizedWindow) {
  struct Size {
    unsigned short rows, columns;
    const char* status;
  };
  const Size sizes[] = {{12, 80, "channels 1-9 of 47   arrows, PgUp/PgDn, Home/End scroll; q ends"},
                        {30, 100, "channels 1-27 of 47   arrows, PgUp/PgDn, Home/End scroll; q ends"},
                        {10, 40, "channels 1-7 of 47   arrows, PgUp/PgDn,"}};
  for (const char* file : {"TavrelE.drv", "Tavrel.dll"}) {
    SCOPED_TRACE(file);
    const std::vector<std::string> args = {"run", Dist(file), "--board", "tavrel", "--cycles", "1000000"};
    const Json doc = JsonRun({"run", Dist(file), "--board", "tavrel", "--cycles", "1"});
    ASSERT_EQ(doc["channels"].size(), 47u);
    const Started started = StartOnATerminal(args, sizes[0].rows, sizes[0].columns, "xterm");
    struct EndsTheRun {  // a failed check leaves no run going on
      pid_t child;
      ~EndsTheRun() {
        if (waitpid(child, nullptr, WNOHANG) == 0) kill(child, SIGTERM), waitpid(child, nullptr, 0);
      }
    } ends{started.child};
    Screen screen(sizes[0].rows, sizes[0].columns);
    std::string output;
    for (const Size& size : sizes) {
      SCOPED_TRACE(std::to_string(size.rows) + "x" + std::to_string(size.columns));
      if (&size != &sizes[0]) {
        const winsize window{size.rows, size.columns, 0, 0};
        ASSERT_EQ(ioctl(started.master, TIOCSWINSZ, &window), 0);  // the kernel sends SIGWINCH
        screen.Resize(size.rows, size.columns);
      }
      // The view runs on; read until a frame of the new size stands (the bound only ends a hang).
      std::vector<std::string> rows;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!(rows.size() == size.rows && rows.back() == size.status) && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{started.master, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(started.master, buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, size_t(n));
        screen.Feed(std::string(buffer, size_t(n)));
        rows = screen.Rows();
      }
      ASSERT_EQ(rows.size(), size.rows) << output.substr(output.size() - std::min<size_t>(output.size(), 2000));
      ASSERT_EQ(rows.back(), size.status);
      EXPECT_EQ(rows[0].rfind("cycle ", 0), 0u) << rows[0];
      for (const std::string& line : rows) EXPECT_LE(DisplayWidth(line), size.columns) << line;
      for (size_t row = 0; row + 3 < size.rows; ++row)
        EXPECT_TRUE(std::regex_search(rows[2 + row],
                                      std::regex("^ +" + std::to_string(row) + " +" +
                                                 Escaped(doc["channels"][row]["name"].get<std::string>()) + " ")))
            << rows[2 + row];
    }
    ASSERT_EQ(write(started.master, "q", 1), 1);
    EXPECT_EQ(WaitForTheEnd(started, output), 0);
  }
}

// --channels picks the rows, by index, range and name (a trailing * for all names so begun), in the
// live view and in the plain form alike; what names no channel is refused in one line.
TEST(LiveViewChannels, PicksTheRowsByIndexRangeAndName) {
  for (const char* file : {"TavrelE.drv", "Tavrel.dll"}) {
    SCOPED_TRACE(file);
    const std::vector<std::string> args = {"run",      Dist(file), "--board",    "tavrel",
                                           "--cycles", "2",        "--channels", "33-34,ad2输入,AD1*,0"};
    // AD1* is AD1输入 and AD10输入 to AD15输入 (indexes 32 and 41-46); AD2输入 is index 33.
    const std::vector<size_t> shown = {0, 32, 33, 34, 41, 42, 43, 44, 45, 46};
    const Json doc = JsonRun(args);
    const TerminalRun live = OnATerminal(args, 40, 100);
    ASSERT_EQ(live.status, 0) << live.output;
    const Screens screens = ScreensOf(live.output, 40, 100);
    ASSERT_EQ(screens.view.size(), 40u);  // the status line at the bottom
    const int valueEnd = DisplayWidth(screens.view[1].substr(0, screens.view[1].find("value") + 5));
    for (size_t k = 0; k < shown.size(); ++k) ExpectRow(screens.view[2 + k], doc, shown[k], valueEnd);
    EXPECT_EQ(screens.view[2 + shown.size()], "");
    EXPECT_EQ(screens.view.back(), "channels 1-10 of 10   q ends");
    ExpectTable(screens.left, doc, shown);

    std::vector<std::string> once = args;
    once.push_back("--once");
    const HostRun plain = RunVarnhost(once);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const auto lastCycle = Lines(plain.out.substr(plain.out.rfind("\ncycle 2 ")));
    for (size_t i = 0; i < doc["channels"].size(); ++i)
      EXPECT_EQ(HasCell(lastCycle, doc, i), std::find(shown.begin(), shown.end(), i) != shown.end()) << i;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"47", "--channels \"47\": no channel 47"},
      {"5-3", "--channels \"5-3\": a range runs from the lower index to the higher"},
      {"AD99输入", "--channels \"AD99输入\": no channel of that name, nor an index or a range"},
      {"1,,2", "--channels \"1,,2\": an empty item"}};
  for (const char* file : {"TavrelE.drv", "Tavrel.dll"})
    for (const auto& [selection, message] : refused) {
      const HostRun run = RunVarnhost({"run", Dist(file), "--board", "tavrel", "--channels", selection});
      EXPECT_EQ(run.status, 2) << selection;
      EXPECT_EQ(run.err, "varnhost: " + std::string(message) + " (the driver has 47 channels, 0 to 46)\n");
    }
}

// A terminal that cannot address its cursor, --once and a pipe get the plain form: every cycle,
// every channel with its index, value and unit, and no control sequence.
TEST(LivePlain, DumbTerminalOnceAndPipeGetThePlainForm) {
  const std::vector<std::string> args = {"run", Dist("TavrelE.drv"), "--board", "tavrel", "--cycles",
                                         "2",   "--input",           "ad0=1.25"};
  const Json doc = JsonRun(args);
  std::vector<std::string> once = args;
  once.push_back("--once");
  const TerminalRun dumb = OnATerminal(args, 24, 80, "", "dumb");
  const TerminalRun onceRun = OnATerminal(once, 24, 80);
  const HostRun piped = RunVarnhost(args);
  for (const std::string& out : {dumb.output, onceRun.output, piped.out}) {
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    ASSERT_NE(out.find("\ncycle 1  (t = "), std::string::npos) << out;
    const size_t last = out.find("\ncycle 2  (t = ");
    ASSERT_NE(last, std::string::npos) << out;
    const auto cycle = Lines(out.substr(last));
    for (size_t i = 0; i < doc["channels"].size(); ++i)
      EXPECT_TRUE(HasCell(cycle, doc, i)) << i << "\n" << out.substr(last);
  }
  EXPECT_EQ(dumb.status, 0);
  EXPECT_EQ(onceRun.status, 0);
}

// bench counts its passes on a terminal and wipes the line before its figures.
TEST(BenchProgress, CountsThePassesOnATerminal) {
  const TerminalRun run = OnATerminal({"bench", Dist("Gurnish.dll"), "--board", "gurnish", "--cycles", "3"}, 24, 100);
  ASSERT_EQ(run.status, 0) << run.output;
  for (const char* pass :
       {"\rbench: pass 1 of 3", "\rbench: pass 2 of 3, the last took ", "\rbench: pass 3 of 3, the last took "})
    EXPECT_NE(run.output.find(pass), std::string::npos) << pass << "\n" << run.output;
  Screen screen(24, 100);
  screen.Feed(run.output);
  for (const auto& line : screen.Rows()) EXPECT_EQ(line.find("bench: pass"), std::string::npos) << line;
  const HostRun piped = RunVarnhost({"bench", Dist("Gurnish.dll"), "--board", "gurnish", "--cycles", "2"});
  EXPECT_EQ(piped.err.find("bench: pass"), std::string::npos);
}

}  // namespace
