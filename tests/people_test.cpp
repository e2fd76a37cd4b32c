// varnhost for people: the bus trace as a waveform, the live view on a terminal, JSON for programs,
// the board sheets.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/board_list.h"
#include "support/varnhost_runner.h"

using namespace varntest;

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string TempFile(const std::string& name) { return std::string(VARN_TEST_TMP) + "/people." + name; }

// A Value Change Dump read back: the bus events it holds, in order, with their times in ns.
struct VcdEvent {
  Json event;            // as in a script's io: {op, width, port, value, via} or {op: sleep, ms}
  int64_t at = 0;        // ns
  int64_t waitEnd = -1;  // a wait: when wait_ms went back to 0
};

std::vector<VcdEvent> ParseVcd(const std::string& text) {
  std::istringstream in(text);
  std::map<std::string, std::string> names;  // identifier -> signal name
  std::string token, timescale;
  std::vector<VcdEvent> events;
  int64_t now = 0;
  uint64_t wait = 0;
  bool inDump = false;
  const std::regex port("(mem_)?(in|out)(8|16|32)_0x([0-9A-F]+)");
  while (in >> token) {
    if (token == "$timescale") {
      in >> timescale;
    } else if (token == "$var") {
      std::string type, width, id, name, end;
      in >> type >> width >> id >> name >> end;
      names[id] = name;
    } else if (token == "$dumpvars") {
      inDump = true;
    } else if (token == "$end") {
      inDump = false;
    } else if (token[0] == '$') {
      while (in >> token && token != "$end") {
      }
    } else if (token[0] == '#') {
      now = std::stoll(token.substr(1));
    } else if (token[0] == 'b' && !inDump) {
      std::string id;
      in >> id;
      const std::string name = names.at(id);
      const uint64_t value = std::stoull(token.substr(1), nullptr, 2);
      std::smatch m;
      if (name == "wait_ms") {
        if (wait != 0)  // the wait before is over, ended or followed by the next one
          for (auto e = events.rbegin(); e != events.rend(); ++e)
            if (e->event["op"] == "sleep") {
              e->waitEnd = now;
              break;
            }
        if (value != 0 || wait == 0) events.push_back({Sleep(int(value)), now, value == 0 ? now : -1});
        wait = value;
      } else if (std::regex_match(name, m, port)) {
        Json e = {{"op", m[2].str()},
                  {"width", std::stoi(m[3].str())},
                  {"port", std::stoul(m[4].str(), nullptr, 16)},
                  {"value", value},
                  {"via", m[1].matched ? "memory" : "io"}};
        events.push_back({e, now});
      } else {
        ADD_FAILURE() << "unknown signal " << name;
      }
    } else if (token[0] == 'b') {
      in >> token;  // an initial value
    }
  }
  EXPECT_EQ(timescale, "1ns");
  return events;
}

// Every bus event of the script's answer, in order, as the waveform has them.
Json AllEvents(const HostRun& run) {
  Json all = Json::array();
  for (const Json& call : run.answer.at("calls"))
    for (const Json& e : call.at("io")) {
      Json copy = e;
      if (copy["op"] != "sleep" && !copy.contains("via")) copy["via"] = "io";
      all.push_back(copy);
    }
  return all;
}

struct TracedBoard {
  const char* file;
  const char* board;
  const char* write = "VARN_WRITE(0=1)";
};

class Waveform : public ::testing::TestWithParam<TracedBoard> {};
INSTANTIATE_TEST_SUITE_P(Boards, Waveform,
                         ::testing::Values(TracedBoard{"TavrelE.drv", "tavrel"}, TracedBoard{"UlvestE.drv", "ulvest"},
                                           TracedBoard{"StavikE.drv", "stavik"},
                                           TracedBoard{"FenrauxE_ARMV4.drv", "fenraux", "VARN_WRITE(0=2.5)"},
                                           TracedBoard{"JostraE_ARMV4.drv", "jostra"}),
                         [](const auto& info) { return std::string(info.param.board); });

// The waveform of a script holds the same accesses and waits as its JSON answer, each at the
// virtual clock's time: a microsecond per access, a wait's length in milliseconds.
TEST_P(Waveform, HoldsTheJsonTraceOnTheVirtualClock) {
  const std::string vcd = TempFile(std::string(GetParam().board) + ".vcd");
  const Json script =
      Script(GetParam().file,
             {kGetProperty, Set(Json::object()), HostCall("SvrGetChannel"), HostCall("SvrInitDevSet"),
              HostCall("SvrInitDevRun"), CollectDevData(), DevIOCtrl(GetParam().write), CollectDevData()},
             {{"bus", {{"board", GetParam().board}}}});
  const HostRun run = RunScript(script, {"--vcd", vcd});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json expected = AllEvents(run);
  ASSERT_FALSE(expected.empty());
  const auto events = ParseVcd(Slurp(vcd));
  ASSERT_EQ(events.size(), expected.size());
  int64_t clock = 0;  // microseconds
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i) + " " + expected[i].dump());
    EXPECT_EQ(events[i].event, expected[i]);
    if (expected[i]["op"] == "sleep") {
      EXPECT_EQ(events[i].at, clock * 1000);
      clock += expected[i]["ms"].get<int64_t>() * 1000;
      EXPECT_EQ(events[i].waitEnd, clock * 1000);
    } else {
      clock += 1;
      EXPECT_EQ(events[i].at, clock * 1000);
    }
  }
  std::remove(vcd.c_str());
}

// On the real clock the waits stand where they were made, as long as they asked, and nothing
// happens before a wait is over.
TEST(WaveformOnTheRealClock, WaitsTakeTheirPlace) {
  const std::string vcd = TempFile("real.vcd");
  const Json command = {{"call", "SvrDevIOCtrl"}, {"command", "sleep"}};
  const Json script = {{"driver", TestDriver("ProbeE.drv")},
                       {"clock", "real"},
                       {"calls", {command, {{"call", "SvrCollectDevData"}}, command}}};
  const HostRun run = RunScript(script, {"--vcd", vcd});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto events = ParseVcd(Slurp(vcd));
  ASSERT_EQ(events.size(), AllEvents(run).size());
  int64_t last = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].event, AllEvents(run)[i]);
    EXPECT_GE(events[i].at, last);
    last = events[i].at;
    if (events[i].event["op"] == "sleep") {
      EXPECT_EQ(events[i].waitEnd - events[i].at, events[i].event["ms"].get<int64_t>() * 1000000);
      last = events[i].waitEnd;
    }
  }
  EXPECT_GE(last, 2 * 25 * 1000000);
  std::remove(vcd.c_str());
}

TEST(WaveformFile, RunWritesOneAndAnUnwritableFileIsAnError) {
  const std::string vcd = TempFile("run.vcd");
  const HostRun run = RunVarnhost({"run", Dist("TavrelE.drv"), "--board", "tavrel", "--cycles", "2", "--vcd", vcd});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto events = ParseVcd(Slurp(vcd));
  EXPECT_GT(events.size(), 100u);
  std::remove(vcd.c_str());

  const HostRun bad = RunScript(Script("TavrelE.drv", {kGetProperty}), {"--vcd", "/nonexistent/dir/x.vcd"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("cannot write the waveform file /nonexistent/dir/x.vcd"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.answer["error"], "cannot write the waveform file /nonexistent/dir/x.vcd");
}

// A terminal's screen from what was written to it: text, line feeds, carriage returns, cursor up
// (ESC [ n A) and erase to the end of the screen (ESC [ J), the only controls the live view sends.
std::vector<std::string> Screen(const std::string& output) {
  std::vector<std::string> lines(1);
  size_t row = 0;
  for (size_t i = 0; i < output.size(); ++i) {
    const char c = output[i];
    if (c == '\x1b') {
      const size_t end = output.find_first_of("ABCDHJKm", i + 2);
      const std::string sequence = output.substr(i, end - i + 1);
      if (output[end] == 'A') {
        row -= std::min(row, size_t(std::stoul(sequence.substr(2))));
      } else if (sequence == "\x1b[J") {
        lines[row].clear();
        lines.resize(row + 1);
      } else {
        ADD_FAILURE() << "unexpected control sequence " << sequence.substr(1);
      }
      i = end;
    } else if (c == '\n') {
      if (++row == lines.size()) lines.emplace_back();
    } else if (c == '\r') {
      // each line is drawn whole from the left edge, after a line feed or an erase
    } else {
      lines[row] += c;
    }
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Runs varnhost in a pseudo-terminal of 60 rows and 120 columns; what it wrote there.
std::string OnATerminal(const std::vector<std::string>& args) {
  int master = -1;
  winsize size{60, 120, 0, 0};
  const pid_t child = forkpty(&master, nullptr, nullptr, &size);
  if (child == 0) {
    std::vector<std::string> argv = {Dist("bin/varnhost")};
    if (const char* host = std::getenv("VARNHOST"); host != nullptr && *host != 0) argv[0] = host;
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    output.append(buffer, size_t(n));
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  std::string plain;  // the terminal's line discipline turns each line feed into CR LF
  for (size_t i = 0; i < output.size(); ++i)
    if (!(output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n')) plain += output[i];
  return plain;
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

// On a terminal the table is drawn over itself: the screen ends with the last cycle only, every
// channel with the value and unit that --json gives, the columns lined up by display width.
TEST_P(LiveView, RedrawsTheTableInPlaceWithUnits) {
  std::vector<std::string> args = {"run", Dist(GetParam().file), "--board", GetParam().board, "--cycles", "3"};
  args.insert(args.end(), GetParam().extra.begin(), GetParam().extra.end());
  const auto screen = Screen(OnATerminal(args));
  std::vector<std::string> jsonArgs = args;
  jsonArgs.push_back("--json");
  const HostRun json = RunVarnhost(jsonArgs);
  ASSERT_EQ(json.status, 0) << json.err;
  const Json& channels = json.answer.at("channels");
  const Json& last = json.answer.at("cycles").at(2);

  size_t head = 0;
  int cycleLines = 0;
  for (size_t i = 0; i < screen.size(); ++i)
    if (screen[i].rfind("cycle ", 0) == 0) head = i, ++cycleLines;
  ASSERT_EQ(cycleLines, 1) << "the table is drawn once, over itself";
  EXPECT_EQ(screen[head].substr(0, 17), "cycle 3 of 3   t ");
  ASSERT_EQ(screen.size(), head + 2 + channels.size());
  const std::regex header(" +# +channel +kind +value +unit");
  EXPECT_TRUE(std::regex_match(screen[head + 1], header)) << screen[head + 1];
  const int valueEnd = DisplayWidth(screen[head + 1].substr(0, screen[head + 1].find("value") + 5));
  for (size_t i = 0; i < channels.size(); ++i) {
    const std::string& line = screen[head + 2 + i];
    const Json& c = channels[i];
    const std::string unit = c["unit"].get<std::string>();
    EXPECT_NE(unit, "") << c;
    ASSERT_GE(line.size(), unit.size() + 2);
    EXPECT_EQ(line.substr(line.size() - unit.size() - 2), "  " + unit) << line;
    // The value shown reads back as the very value of the pass: no digit lost.
    const std::string head = line.substr(0, line.size() - unit.size() - 2);
    const std::string shown = head.substr(head.find_last_of(' ') + 1);
    if (last["values"][i].is_string())
      EXPECT_EQ(shown, last["values"][i].get<std::string>()) << line;
    else
      EXPECT_EQ(std::strtod(shown.c_str(), nullptr), last["values"][i].get<double>()) << line;
    EXPECT_EQ(DisplayWidth(line.substr(0, line.size() - unit.size() - 2)), valueEnd) << line;
    EXPECT_NE(line.find(" " + c["name"].get<std::string>() + " "), std::string::npos) << line;
    EXPECT_NE(line.find(" " + c["kind"].get<std::string>() + " "), std::string::npos) << line;
  }
}

// --once and a pipe keep the plain form, one block per cycle.
TEST(LivePlain, OnceKeepsThePlainFormOnATerminal) {
  const std::string out = OnATerminal({"run", Dist("TavrelE.drv"), "--board", "tavrel", "--cycles", "2", "--once"});
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_NE(out.find("\ncycle 1  (t = "), std::string::npos);
  EXPECT_NE(out.find("\ncycle 2  (t = "), std::string::npos);
  const HostRun piped = RunVarnhost({"run", Dist("TavrelE.drv"), "--board", "tavrel", "--cycles", "2"});
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
  EXPECT_NE(piped.out.find("\ncycle 2  (t = "), std::string::npos);
}

// run --json: what a program needs of a run, the values as the host's array holds them.
TEST(RunJson, CyclesWithValuesAndTheWrites) {
  const HostRun run = RunVarnhost({"run", Dist("TavrelE.drv"), "--board", "tavrel", "--cycles", "2", "--input",
                                   "ad0=1.25", "--write", "VARN_WRITE(5=2.5)", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json& doc = run.answer;
  EXPECT_EQ(doc["board"], "tavrel");
  EXPECT_EQ(doc["clock"], "virtual");
  EXPECT_EQ(doc["writes"], Json::array({{{"command", "VARN_WRITE(5=2.5)"}, {"result", 0}}}));
  ASSERT_EQ(doc["cycles"].size(), 2u);
  EXPECT_EQ(doc["cycles"][1]["values"].size(), doc["channels"].size());
  size_t ad0 = 0;
  while (ad0 < doc["channels"].size() && doc["channels"][ad0]["name"] != "AD0输入") ++ad0;
  ASSERT_LT(ad0, doc["channels"].size());
  EXPECT_NEAR(doc["cycles"][1]["values"][ad0].get<double>(), 1.25, 0.01);
  EXPECT_EQ(doc["channels"][ad0]["unit"], "V");
  EXPECT_EQ(doc["channels"][0]["unit"], "counts");
  EXPECT_EQ(doc["channels"][7]["unit"], "bit");
}

// The configuration build of each board, the file its sheet is written from.
std::vector<std::string> SheetFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(VARN_DIST_DIR))
    if (entry.path().extension() == ".dll") files.push_back(entry.path().filename());
  std::sort(files.begin(), files.end());
  return files;
}

// Reads a sheet's table under a heading: its rows of cells.
std::vector<std::vector<std::string>> SheetTable(const std::string& sheet, const std::string& heading) {
  std::istringstream in(sheet.substr(sheet.find("## " + heading + "\n")));
  std::string line;
  std::vector<std::vector<std::string>> rows;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (line.rfind("| ", 0) != 0) {
      if (inTable) break;
      continue;
    }
    inTable = true;
    if (line.rfind("| ---", 0) == 0) continue;
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 2; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
        cell += '|';
        ++i;
      } else if (line[i] == '|') {
        cells.push_back(cell.substr(0, cell.size() - 1));
        cell.clear();
        ++i;
      } else {
        cell += line[i];
      }
    }
    rows.push_back(cells);
  }
  if (!rows.empty()) rows.erase(rows.begin());  // the header
  return rows;
}

std::string Code(const std::string& text) { return text.empty() ? "—" : "`" + text + "`"; }

// The committed sheets are what the build writes from the shipped files, and say what show --json
// says: every property with its default and choices, every channel with its unit, the settings order.
TEST(BoardSheets, CommittedSheetsAreCurrentAndAgreeWithShow) {
  const auto files = SheetFiles();
  ASSERT_EQ(files, ListedFilesEndingIn(".dll")) << "one configuration build in dist/ for each board of the list";
  const std::filesystem::path committed = std::filesystem::path(VARN_SOURCE_DIR) / "docs" / "boards";
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    const std::string fresh = TempFile(file + ".md");
    const HostRun shown = RunVarnhost({"show", Dist(file), "--json", "--markdown", fresh});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const Json& doc = shown.answer;
    const std::string sheet = Slurp(fresh);
    std::remove(fresh.c_str());
    ASSERT_TRUE(doc["board"].is_string()) << "a board of the list";
    const std::string word = doc["board"].get<std::string>();
    EXPECT_EQ(Slurp((committed / (word + ".md")).string()), sheet)
        << "docs/boards/" << word << ".md is stale or missing: cmake --build build --target refresh_sheets";
    EXPECT_EQ(Slurp(std::string(VARN_DIST_DIR) + "/docs/boards/" + word + ".md"), sheet);

    const auto properties = SheetTable(sheet, "Properties");
    ASSERT_EQ(properties.size(), doc["properties"].size());
    for (size_t i = 0; i < properties.size(); ++i) {
      const Json& p = doc["properties"][i];
      std::string choices;
      for (const auto& c : p["choices"]) choices += (choices.empty() ? "" : "<br>") + Code(c.get<std::string>());
      EXPECT_EQ(properties[i], (std::vector<std::string>{std::to_string(i), p["name"], p["kind"], Code(p["value"]),
                                                         choices.empty() ? "—" : choices}));
    }
    const auto channels = SheetTable(sheet, "Channels");
    ASSERT_EQ(channels.size(), doc["channels"].size());
    for (size_t i = 0; i < channels.size(); ++i) {
      const Json& c = doc["channels"][i];
      EXPECT_EQ(channels[i], (std::vector<std::string>{std::to_string(i), c["name"], c["kind"], c["unit"]}));
      EXPECT_NE(c["unit"], "");
    }
    // The Modbus map of varnhost serve: the channel index in every table, two registers a channel,
    // writes to output channels only, and to the D/A outputs Fenraux and Dastro list as inputs.
    const auto modbus = SheetTable(sheet, "Modbus map");
    ASSERT_EQ(modbus.size(), doc["channels"].size());
    for (size_t i = 0; i < modbus.size(); ++i) {
      const Json& c = doc["channels"][i];
      const bool da = (word == "fenraux" || word == "dastro") && c["name"].get<std::string>().rfind("DA", 0) == 0;
      const std::string write = c["kind"] == "digital out"         ? "coil (05, 0F)"
                                : c["kind"] == "numeric out" || da ? "holding pair (10)"
                                                                   : "- (exception 02)";
      EXPECT_EQ(modbus[i],
                (std::vector<std::string>{std::to_string(i), std::to_string(i),
                                          std::to_string(2 * i) + "–" + std::to_string(2 * i + 1), write, c["name"]}));
    }
    const auto settings = SheetTable(sheet, "Stored settings");
    ASSERT_EQ(settings.size(), doc["settings_order"].size());
    for (size_t i = 0; i < settings.size(); ++i) {
      const Json& w = doc["settings_order"][i];
      EXPECT_EQ(settings[i], (std::vector<std::string>{
                                 std::to_string(i), std::to_string(4 * i),
                                 w["property"].is_string() ? w["property"].get<std::string>() : "(not a property)"}));
    }
    EXPECT_NE(sheet.find("## Register map\n\nOffsets from the base address.\n\n```text\n" +
                         doc["registers"].get<std::string>() + "```\n"),
              std::string::npos);
  }
}

}  // namespace
