// varnhost for people: the bus trace as a waveform, JSON for programs, the board sheets (the live
// view on a terminal is liveview_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/board_list.h"
#include "support/varnhost_runner.h"

using namespace varntest;

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so a missing
// waveform or sheet fails the later comparison rather than throwing.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every temporary file of these tests sits in VARN_TEST_TMP under a "people." prefix, for example
// TempFile("real.vcd") gives "<tmp>/people.real.vcd".
std::string TempFile(const std::string& name) { return std::string(VARN_TEST_TMP) + "/people." + name; }

// A Value Change Dump read back: the bus events it holds, in order, with their times in ns.
struct VcdEvent {
  // Built with the same keys as the script answer's io entries, so ParseVcd's output can be
  // compared to AllEvents with ==.
  Json event;            // as in a script's io: {op, width, port, value, via} or {op: sleep, ms}
  int64_t at = 0;        // ns
  // -1 while the end of the wait has not been seen yet. A wait written as 0 is given its own start
  // time at once.
  int64_t waitEnd = -1;  // a wait: when wait_ms went back to 0
};

// Reads whitespace-separated tokens. $var lines map an identifier to a signal name, "#n" sets the
// current time, and "b<bits> <id>" lines become events. Values inside the $dumpvars block are
// initial values and are read and dropped, so only changes after it count. Other $ commands are
// skipped up to their $end.
std::vector<VcdEvent> ParseVcd(const std::string& text) {
  std::istringstream in(text);
  std::map<std::string, std::string> names;  // identifier -> signal name
  std::string token, timescale;
  std::vector<VcdEvent> events;
  int64_t now = 0;
  uint64_t wait = 0;
  bool inDump = false;
  // Port signals are named like "mem_out16_0x1F0". That name gives op "out", width 16, port 0x1F0
  // = 496 and via "memory". Without the "mem_" prefix, via is "io". The hex digits must be upper
  // case to match.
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
      // Skips the body of any other $ command, such as $scope or $enddefinitions, up to its
      // closing $end.
      while (in >> token && token != "$end") {
      }
    } else if (token[0] == '#') {
      // A time stamp such as "#2000" sets the time of the following value changes to 2000 ns.
      now = std::stoll(token.substr(1));
    } else if (token[0] == 'b' && !inDump) {
      std::string id;
      in >> id;
      const std::string name = names.at(id);
      // The bits after 'b' read as base 2, for example "b11001" gives 25.
      const uint64_t value = std::stoull(token.substr(1), nullptr, 2);
      std::smatch m;
      if (name == "wait_ms") {
        // Any change of wait_ms while a wait is running closes the most recent sleep event at the
        // current time. This holds whether the new value is 0 or the next wait's length.
        if (wait != 0)  // the wait before is over, ended or followed by the next one
          for (auto e = events.rbegin(); e != events.rend(); ++e)
            if (e->event["op"] == "sleep") {
              e->waitEnd = now;
              break;
            }
        // A new sleep event is added for every non-zero value. A 0 written while no wait is
        // running is a zero-length wait, ended at its start. Example: 25 at #1000 and then 0 at
        // #25001000 gives one Sleep(25) at 1000 with waitEnd 25001000, and the 0 itself adds
        // nothing.
        if (value != 0 || wait == 0) events.push_back({Sleep(int(value)), now, value == 0 ? now : -1});
        wait = value;
      } else if (std::regex_match(name, m, port)) {
        Json e = {{"op", m[2].str()},
                  {"width", std::stoi(m[3].str())},
                  {"port", std::stoul(m[4].str(), nullptr, 16)},
                  {"value", value},
                  {"via", m[1].matched ? "memory" : "io"}};
        // A port access gets no waitEnd, which keeps its default of -1.
        events.push_back({e, now});
      } else {
        // An unknown signal fails the test but parsing goes on, so the count check below still
        // reports.
        ADD_FAILURE() << "unknown signal " << name;
      }
    } else if (token[0] == 'b') {
      in >> token;  // an initial value
    }
  }
  // All times above are taken as nanoseconds, so the file must declare that scale.
  EXPECT_EQ(timescale, "1ns");
  return events;
}

// Every bus event of the script's answer, in order, as the waveform has them.
Json AllEvents(const HostRun& run) {
  // Flattens the io lists of all calls into one array in call order. Port events without a "via"
  // key get "io", because ParseVcd always sets via for port events.
  Json all = Json::array();
  for (const Json& call : run.answer.at("calls"))
    for (const Json& e : call.at("io")) {
      Json copy = e;
      if (copy["op"] != "sleep" && !copy.contains("via")) copy["via"] = "io";
      all.push_back(copy);
    }
  return all;
}

// One board to trace. The write command defaults to VARN_WRITE(0=1), and one board in the list
// below overrides it.
struct TracedBoard {
  const char* file;
  const char* board;
  const char* write = "VARN_WRITE(0=1)";
};

class Waveform : public ::testing::TestWithParam<TracedBoard> {};
// The name generator uses each board's word, so every instance of the test is named after its
// board.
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
  // Reads properties, sets nothing, initialises and starts the device, then collects, writes and
  // collects again on that board's simulated bus.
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
  // Virtual time in microseconds. Each access takes 1 µs and is stamped at its end. A wait is
  // stamped at its start and lasts its ms times 1000 µs. Example: two accesses and then a 25 ms
  // sleep gives stamps of 1000 ns, 2000 ns, and a sleep from 2000 ns to 25,002,000 ns.
  int64_t clock = 0;  // microseconds
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i) + " " + expected[i].dump());
    EXPECT_EQ(events[i].event, expected[i]);
    if (expected[i]["op"] == "sleep") {
      // The waveform is in ns and the clock in µs, hence the factor 1000.
      EXPECT_EQ(events[i].at, clock * 1000);
      clock += expected[i]["ms"].get<int64_t>() * 1000;
      EXPECT_EQ(events[i].waitEnd, clock * 1000);
    } else {
      clock += 1;
      EXPECT_EQ(events[i].at, clock * 1000);
    }
  }
  // Reached only when no ASSERT has returned early, so a failed run leaves its waveform behind to
  // look at.
  std::remove(vcd.c_str());
}

// On the real clock the waits stand where they were made, as long as they asked, and nothing
// happens before a wait is over.
TEST(WaveformOnTheRealClock, WaitsTakeTheirPlace) {
  const std::string vcd = TempFile("real.vcd");
  // The same sleep command is sent before and after one collect, on the real clock.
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
    // Stamps must never go back in time. After a sleep, last moves to the wait's end, so the next
    // event fails this check if it starts before the wait is over.
    EXPECT_GE(events[i].at, last);
    last = events[i].at;
    if (events[i].event["op"] == "sleep") {
      // Even on the real clock, each wait in the waveform spans exactly its asked length: ms times
      // 1,000,000 ns.
      EXPECT_EQ(events[i].waitEnd - events[i].at, events[i].event["ms"].get<int64_t>() * 1000000);
      last = events[i].waitEnd;
    }
  }
  // The run must reach at least 50,000,000 ns, counted to the end of its last wait or event.
  EXPECT_GE(last, 2 * 25 * 1000000);
  std::remove(vcd.c_str());
}

TEST(WaveformFile, RunWritesOneAndAnUnwritableFileIsAnError) {
  const std::string vcd = TempFile("run.vcd");
  // The run command writes a waveform too, not just script runs. Two cycles on the simulated board
  // give more than a hundred events.
  const HostRun run = RunVarnhost({"run", Dist("TavrelE.drv"), "--board", "tavrel", "--cycles", "2", "--vcd", vcd});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto events = ParseVcd(Slurp(vcd));
  EXPECT_GT(events.size(), 100u);
  std::remove(vcd.c_str());

  // A waveform path inside a directory that does not exist must fail the run. The same message
  // goes to stderr and to the answer's "error" field.
  const HostRun bad = RunScript(Script("TavrelE.drv", {kGetProperty}), {"--vcd", "/nonexistent/dir/x.vcd"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("cannot write the waveform file /nonexistent/dir/x.vcd"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.answer["error"], "cannot write the waveform file /nonexistent/dir/x.vcd");
}

// run --json: what a program needs of a run, the values as the host's array holds them.
TEST(RunJson, CyclesWithValuesAndTheWrites) {
  // --input sets the simulated value of ad0, and --write sends one command after the cycles.
  const HostRun run = RunVarnhost({"run", Dist("TavrelE.drv"), "--board", "tavrel", "--cycles", "2", "--input",
                                   "ad0=1.25", "--write", "VARN_WRITE(5=2.5)", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json& doc = run.answer;
  EXPECT_EQ(doc["board"], "tavrel");
  EXPECT_EQ(doc["clock"], "virtual");
  // Each write is listed with its command and its result code.
  EXPECT_EQ(doc["writes"], Json::array({{{"command", "VARN_WRITE(5=2.5)"}, {"result", 0}}}));
  ASSERT_EQ(doc["cycles"].size(), 2u);
  // Each cycle holds one value per channel, in the channel table's order.
  EXPECT_EQ(doc["cycles"][1]["values"].size(), doc["channels"].size());
  size_t ad0 = 0;
  while (ad0 < doc["channels"].size() && doc["channels"][ad0]["name"] != "AD0输入") ++ad0;
  ASSERT_LT(ad0, doc["channels"].size());
  // The value read back must come within 0.01 of the 1.25 given to --input.
  EXPECT_NEAR(doc["cycles"][1]["values"][ad0].get<double>(), 1.25, 0.01);
  EXPECT_EQ(doc["channels"][ad0]["unit"], "V");
  EXPECT_EQ(doc["channels"][0]["unit"], "counts");
  EXPECT_EQ(doc["channels"][7]["unit"], "bit");
}

// The configuration build of each board, the file its sheet is written from.
std::vector<std::string> SheetFiles() {
  std::vector<std::string> files;
  // The configuration builds are the .dll files in the dist directory. They are sorted because
  // directory_iterator gives no fixed order.
  for (const auto& entry : std::filesystem::directory_iterator(VARN_DIST_DIR))
    if (entry.path().extension() == ".dll") files.push_back(entry.path().filename());
  std::sort(files.begin(), files.end());
  return files;
}

// Reads a sheet's table under a heading: its rows of cells.
std::vector<std::vector<std::string>> SheetTable(const std::string& sheet, const std::string& heading) {
  // Starts at the "## heading" line. A heading not in the sheet makes find return npos, and substr
  // then throws std::out_of_range. Lines before the table are skipped, and the first non-table
  // line after it ends the read.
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
    // The "| ---" separator row carries no cells.
    if (line.rfind("| ---", 0) == 0) continue;
    std::vector<std::string> cells;
    std::string cell;
    // Scanning begins after the leading "| ". "\|" is an escaped pipe kept in the cell. At a real
    // pipe the cell loses its last character (the space before the pipe), and the space after the
    // pipe is skipped. Example: "| 0 | a\|b |" gives the cells "0" and "a|b".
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
  // The first row read is the column header, not data.
  if (!rows.empty()) rows.erase(rows.begin());  // the header
  return rows;
}

// Formats a value as a sheet cell: "5" becomes "`5`", and an empty value becomes an em dash.
std::string Code(const std::string& text) { return text.empty() ? "—" : "`" + text + "`"; }

// The committed sheets are what the build writes from the shipped files, and say what show --json
// says: every property with its default and choices, every channel with its unit, the settings order.
TEST(BoardSheets, CommittedSheetsAreCurrentAndAgreeWithShow) {
  const auto files = SheetFiles();
  // dist/ must hold one configuration build for each board in the board list, no more and no
  // fewer.
  ASSERT_EQ(files, ListedFilesEndingIn(".dll")) << "one configuration build in dist/ for each board of the list";
  const std::filesystem::path committed = std::filesystem::path(VARN_SOURCE_DIR) / "docs" / "boards";
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    const std::string fresh = TempFile(file + ".md");
    // One show call gives both the JSON answer and a freshly written sheet. The sheet must equal
    // the committed one in the source tree and the copy under dist/.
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
      // Choices are joined with "<br>", and a choice whose note is a string gets " — note" after
      // it. Example: choices a and b with notes "x" and null give "`a` — x<br>`b`".
      for (size_t c = 0; c < p["choices"].size(); ++c)
        choices += (choices.empty() ? "" : "<br>") + Code(p["choices"][c].get<std::string>()) +
                   (p["choice_notes"][c].is_string() ? " — " + p["choice_notes"][c].get<std::string>() : "");
      // When the builds name the property differently, the runtime builds' name follows the
      // configuration name.
      const std::string name =
          p["name"].get<std::string>() +
          (p["build_names"].is_null() ? "" : "<br>(runtime builds: " + Code(p["build_names"]["runtime"]) + ")");
      // Row: index, name, kind, default value as code, then the choices, or an em dash when there
      // are none.
      EXPECT_EQ(properties[i], (std::vector<std::string>{std::to_string(i), name, p["kind"], Code(p["value"]),
                                                         choices.empty() ? "—" : choices}));
    }
    const auto channels = SheetTable(sheet, "Channels");
    ASSERT_EQ(channels.size(), doc["channels"].size());
    for (size_t i = 0; i < channels.size(); ++i) {
      const Json& c = doc["channels"][i];
      EXPECT_EQ(channels[i], (std::vector<std::string>{std::to_string(i), c["name"], c["kind"], c["unit"]}));
      // Every channel must carry a unit, which the sheet's Channels table relies on.
      EXPECT_NE(c["unit"], "");
    }
    // The Modbus map of varnhost serve: the channel index in every table, two registers a channel,
    // writes to output channels only, and to the D/A outputs Fenraux and Dastro list as inputs.
    const auto modbus = SheetTable(sheet, "Modbus map");
    ASSERT_EQ(modbus.size(), doc["channels"].size());
    for (size_t i = 0; i < modbus.size(); ++i) {
      const Json& c = doc["channels"][i];
      // On the two boards named here, a channel whose name begins with "DA" takes holding-register
      // writes like a numeric output, even when its kind says otherwise.
      const bool da = (word == "fenraux" || word == "dastro") && c["name"].get<std::string>().rfind("DA", 0) == 0;
      const std::string write = c["kind"] == "digital out"         ? "coil (05, 0F)"
                                : c["kind"] == "numeric out" || da ? "holding pair (10)"
                                                                   : "- (exception 02)";
      // Columns: channel index, the same index again for the second table, the register pair
      // 2i–2i+1 (channel 3 gets 6–7), the write kind, and the name.
      EXPECT_EQ(modbus[i],
                (std::vector<std::string>{std::to_string(i), std::to_string(i),
                                          std::to_string(2 * i) + "–" + std::to_string(2 * i + 1), write, c["name"]}));
    }
    const auto settings = SheetTable(sheet, "Stored settings");
    ASSERT_EQ(settings.size(), doc["settings_order"].size());
    for (size_t i = 0; i < settings.size(); ++i) {
      const Json& w = doc["settings_order"][i];
      // Each stored setting is 4 bytes, so row i sits at offset 4i: row 2 at offset 8. Entries
      // that are not properties are written as "(not a property)".
      EXPECT_EQ(settings[i], (std::vector<std::string>{
                                 std::to_string(i), std::to_string(4 * i),
                                 w["property"].is_string() ? w["property"].get<std::string>() : "(not a property)"}));
    }
    // The register map text from show must appear verbatim inside a text code block under its
    // heading.
    EXPECT_NE(sheet.find("## Register map\n\nOffsets from the base address.\n\n```text\n" +
                         doc["registers"].get<std::string>() + "```\n"),
              std::string::npos);
  }
}

// Where the builds of a driver name a property differently, each build's sheet and show give both
// names, each true of its files; a choice whose text misleads carries what it really does, in show's
// text, its JSON and the sheet, for every build.
TEST(BoardSheets, NameEachPropertyAsEachBuildDoesAndSayWhatChoicesDo) {
  // One driver file: the property name it gives, the other builds' name where they differ, and
  // which choices must carry which notes.
  struct Case {
    const char* file;
    const char* property;            // the name this build gives
    const char* other;               // the other builds' name, or nullptr
    std::vector<std::string> noted;  // choices with notes
    std::vector<std::string> notes;  // their notes
  };
  const std::vector<std::string> rindavoNoted = {"0 - ±10V", "4 - ±0.625V"};
  const std::vector<std::string> rindavoNotes = {"±5 V while JP7 is at 5 V (range code 0)",
                                                 "±1.25 V while JP7 is at 10 V (range code 3)"};
  const std::vector<std::string> tavrelNoted = {"0 - 0 ～ 5V", "1 - ±5V"};
  const std::vector<std::string> tavrelNotes = {"gives -5 to +5 V (codes 0 to 4096 over -5..5 V)",
                                                "gives 0 to 5 V (codes 0 to 4096 over 0..5 V)"};
  const std::vector<std::string> stavikNoted = {"0 - 平均值处理", "1 - 最大最小值处理"};
  // Both choices share one note.
  const std::vector<std::string> stavikNotes(
      2, "no effect: the board has no A/D inputs; stored only, no routine reads it");
  // Each driver is checked as its configuration build and its x86 runtime build. The ARM runtime
  // builds are added only when VARN_HAVE_ARM is set.
  std::vector<Case> cases = {{"Rindavo.dll", "JP5跳线方式选择", "AD输入量程", rindavoNoted, rindavoNotes},
                             {"RindavoE.drv", "AD输入量程", "JP5跳线方式选择", rindavoNoted, rindavoNotes},
                             {"Tavrel.dll", "DA输出范围", nullptr, tavrelNoted, tavrelNotes},
                             {"TavrelE.drv", "DA输出范围", nullptr, tavrelNoted, tavrelNotes},
                             {"Stavik.dll", "AD前处理方式", nullptr, stavikNoted, stavikNotes},
                             {"StavikE.drv", "AD前处理方式", nullptr, stavikNoted, stavikNotes}};
#if VARN_HAVE_ARM
  cases.push_back({"RindavoE_ARMV4.drv", "AD输入量程", "JP5跳线方式选择", rindavoNoted, rindavoNotes});
  cases.push_back({"TavrelE_ARMV4.drv", "DA输出范围", nullptr, tavrelNoted, tavrelNotes});
  cases.push_back({"StavikE_ARMV4.drv", "AD前处理方式", nullptr, stavikNoted, stavikNotes});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const HostRun json = RunVarnhost({"show", Dist(c.file), "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const HostRun text = RunVarnhost({"show", Dist(c.file)});
    ASSERT_EQ(text.status, 0) << text.err;
    // Points into json.answer, so it stays valid as long as json lives. If two properties match,
    // the last one wins.
    const Json* property = nullptr;
    for (const Json& p : json.answer["properties"])
      if (p["name"] == c.property) property = &p;
    ASSERT_NE(property, nullptr) << "the driver itself names the property so";
    if (c.other != nullptr) {
      // A file is treated as the configuration build when ".dll" appears in its name. build_names
      // then gives this file's name as "configuration" and the other as "runtime", and the reverse
      // for runtime files. The text output names the other build kind in parentheses.
      const bool configuration = std::string(c.file).find(".dll") != std::string::npos;
      EXPECT_EQ((*property)["build_names"], (Json{{"configuration", configuration ? c.property : c.other},
                                                  {"runtime", configuration ? c.other : c.property}}));
      const std::string which = configuration ? "runtime builds" : "configuration build";
      EXPECT_NE(text.out.find(std::string(c.property) + " (" + which + ": " + c.other + ")"), std::string::npos)
          << text.out;
    } else {
      EXPECT_TRUE((*property)["build_names"].is_null());
    }
    for (size_t k = 0; k < c.noted.size(); ++k) {
      const Json& choices = (*property)["choices"];
      const auto at = std::find(choices.begin(), choices.end(), c.noted[k]);
      ASSERT_NE(at, choices.end()) << c.noted[k];
      // Notes line up with choices by position, so a note's index is its choice's index.
      EXPECT_EQ((*property)["choice_notes"][size_t(at - choices.begin())], c.notes[k]);
      // Show's text gives each note on its own line: two spaces, the property, the quoted choice,
      // a colon and the note.
      EXPECT_NE(text.out.find("  " + std::string(c.property) + " \"" + c.noted[k] + "\": " + c.notes[k] + "\n"),
                std::string::npos)
          << text.out;
    }
  }
  // The runtime file takes its own name of the property, which the sheet now gives beside the
  // configuration build's.
  const HostRun set = RunVarnhost(
      {"run", Dist("RindavoE.drv"), "--board", "rindavo", "--cycles", "1", "--set", "AD输入量程=2 - ±2.5V", "--json"});
  ASSERT_EQ(set.status, 0) << set.err;
  // The runtime build takes a value set under its own property name, and the answer reports that
  // text back.
  EXPECT_EQ(set.answer["properties"]["AD输入量程"], "2 - ±2.5V");
  const std::string sheets = std::string(VARN_SOURCE_DIR) + "/docs/boards/";
  const std::string rindavo = Slurp(sheets + "rindavo.md"), tavrel = Slurp(sheets + "tavrel.md");
  // The committed sheets are checked for the exact rows that carry both names and the choice
  // notes.
  EXPECT_NE(rindavo.find("| 4 | JP5跳线方式选择<br>(runtime builds: `AD输入量程`) | choice |"), std::string::npos);
  EXPECT_NE(rindavo.find("`0 - ±10V` — ±5 V while JP7 is at 5 V (range code 0)<br>"), std::string::npos);
  EXPECT_NE(tavrel.find("`0 - 0 ～ 5V` — gives -5 to +5 V (codes 0 to 4096 over -5..5 V)<br>`1 - ±5V` — gives 0 to "
                        "5 V (codes 0 to 4096 over 0..5 V) |"),
            std::string::npos);
}

// The sheets give the files shipped for each build beside the names the device information gives,
// and say where they differ.
TEST(BoardSheets, ShippedFilesBesideTheDeviceInformation) {
  const std::string sheets = std::string(VARN_SOURCE_DIR) + "/docs/boards/";
  // Each sheet's shipped-files line lists the three builds. Where a shipped name differs from the
  // one the device information gives, the line says so.
  const std::pair<const char*, const char*> expected[] = {
      {"orbisk",
       "Shipped files: `Orbisk.dll` (configuration build), `Orbisk.drv` (x86 runtime build; the device information "
       "names it `OrbiskE.drv`), `OrbiskE_ARMV4.drv` (ARM runtime build).\n"},
      {"nolvar",
       "Shipped files: `Nolvar.dll` (configuration build), `Nolvare.drv` (x86 runtime build; the device information "
       "names it `NolvarE.drv`), `NolvarE_ARMV4.drv` (ARM runtime build).\n"},
      {"tavrel",
       "Shipped files: `Tavrel.dll` (configuration build), `TavrelE.drv` (x86 runtime build), `TavrelE_ARMV4.drv` (ARM "
       "runtime build).\n"},
      {"tulmar",
       "Shipped files: `Brevotta.dll` (configuration build), `TulmarE.drv` (x86 runtime build), `TulmarE_ARMV4.drv` "
       "(ARM runtime build).\n"}};
  // Each expected line is matched as a plain substring of that board's committed sheet.
  for (const auto& [word, line] : expected)
    EXPECT_NE(Slurp(sheets + word + ".md").find(line), std::string::npos) << word;
  // Show's plain text gives the same list, with the device information's name in quotes.
  const HostRun shown = RunVarnhost({"show", Dist("Orbisk.dll")});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("shipped as Orbisk.dll (configuration build), Orbisk.drv (x86 runtime build; the device "
                           "information names it \"OrbiskE.drv\"), OrbiskE_ARMV4.drv (ARM runtime build)\n"),
            std::string::npos)
      << shown.out;
}

}  // namespace
