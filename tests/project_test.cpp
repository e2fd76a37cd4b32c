// varnhost project: devices configured through the configuration builds, their archives read back
// by the runtime builds, project.toml edited with its comments kept, damage refused in one line,
// and the example plant made anew from its commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "support/board_list.h"
#include "support/varnhost_runner.h"

namespace varntest {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A fresh folder for one test's project.
fs::path Fresh(const std::string& tag) {
  const fs::path dir = fs::path(VARN_TEST_TMP) / ("project-" + tag + "." + std::to_string(getpid()));
  fs::remove_all(dir);
  return dir;
}

HostRun Project(std::vector<std::string> args) {
  args.insert(args.begin(), "project");
  args.push_back("--drivers");
  args.push_back(VARN_DIST_DIR);
  return RunVarnhost(args);
}

void ExpectRuns(const HostRun& run) { EXPECT_EQ(run.status, 0) << run.err; }

std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The three shipped files of a board, by the board list.
struct BoardFiles {
  std::string word, configuration, x86, arm;
};
std::vector<BoardFiles> Boards() {
  std::vector<BoardFiles> boards;
  for (const std::string& dll : ListedFilesEndingIn(".dll")) {
    BoardFiles b;
    for (const ListedFile& f : ListedFiles())
      if (f.file == dll) b.word = Lower(f.board);
    for (const ListedFile& f : ListedFiles()) {
      if (Lower(f.board) != b.word) continue;
      if (f.file.ends_with(".dll"))
        b.configuration = f.file;
      else if (f.file.ends_with("_ARMV4.drv"))
        b.arm = f.file;
      else
        b.x86 = f.file;
    }
    boards.push_back(b);
  }
  return boards;
}

// Texts other than the shown ones: another choice of each choice property, and a small number for
// each typed one but the base address (the simulated board sits at the default).
std::vector<std::string> OtherTexts(const std::string& configuration) {
  const HostRun show = RunVarnhost({"show", Dist(configuration), "--json"});
  EXPECT_EQ(show.status, 0) << show.err;
  std::vector<std::string> sets;
  for (const Json& p : show.answer.at("properties")) {
    const std::string name = p.at("name"), value = p.at("value");
    if (name.find("基地址") != std::string::npos) continue;
    if (p.at("kind") == "choice") {
      for (auto it = p.at("choices").rbegin(); it != p.at("choices").rend(); ++it)
        if (*it != value) {
          sets.push_back("--set");
          sets.push_back(name + "=" + it->get<std::string>());
          break;
        }
    } else {
      sets.push_back("--set");
      sets.push_back(name + "=3");
    }
  }
  return sets;
}

std::string HexOf(const std::string& bytes, size_t limit) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Every board, configured with texts other than its defaults through its configuration build: the
// archive and texts kept come back the same through both runtime builds (property values, channel
// table, the archive they store again), and one pass on the simulated board does exactly what it
// does for the runtime build configured with those texts directly.
TEST(Project, SettingsOfTheConfigurationBuildComeBackThroughBothRuntimeBuilds) {
  for (const BoardFiles& board : Boards()) {
    SCOPED_TRACE(board.word);
    const fs::path dir = Fresh("roundtrip-" + board.word);
    ExpectRuns(Project({"new", dir}));
    const std::vector<std::string> sets = OtherTexts(board.configuration);
    std::vector<std::string> add = {"add", dir, "dev", "--board", board.word};
    add.insert(add.end(), sets.begin(), sets.end());
    ExpectRuns(Project(add));
    const std::string archive = Slurp(dir / "devices/dev.settings");
    const Json kept = Json::parse(Slurp(dir / "devices/dev.settings.texts.json"));
    EXPECT_EQ(kept.at("archive"), HexOf(archive, archive.size()));

    // The configuration build's own view of the settings it stored.
    const HostRun config =
        Drive(Script(board.configuration, {HostCall("SvrInitDevSet"), kGetProperty, HostCall("SvrGetChannel")},
                     {{"archive", HexOf(archive, archive.size())}}));
    for (const std::string& file : {board.x86, board.arm}) {
      SCOPED_TRACE(file);
      const Json texts = kept.at("texts");
      const HostRun stored =
          Drive(Script(file,
                       {HostCall("SvrInitDevSet"),
                        kGetProperty,
                        {{"call", "SvrSetProperty"}, {"names", kept.at("names")}, {"values_text", texts}},
                        HostCall("SvrGetChannel"),
                        HostCall("SvrInitDevRun"),
                        CollectDevData(),
                        DevIOCtrl("VARN_WRITE(0=1)")},
                       {{"archive", HexOf(archive, archive.size())}, {"bus", {{"board", board.word}}}}));
      Json direct = Json::object();
      for (size_t i = 0; i < texts.size(); ++i) direct[kept.at("names")[i].get<std::string>()] = texts[i];
      const HostRun configured =
          Drive(Script(file,
                       {kGetProperty, Set(direct), HostCall("SvrGetChannel"), HostCall("SvrInitDevRun"),
                        CollectDevData(), DevIOCtrl("VARN_WRITE(0=1)")},
                       {{"bus", {{"board", board.word}}}}));
      // The texts are kept under the runtime build's names, in its order.
      EXPECT_EQ(stored.Call(1).at("names"), kept.at("names"));
      EXPECT_EQ(stored.Call(1).at("values_text"), config.Call(1).at("values_text"));
      // It stores again what the configuration build stored.
      EXPECT_EQ(stored.Call(2).at("archive_size"), archive.size());
      EXPECT_EQ(stored.Call(2).at("archive"), HexOf(archive, 256));
      EXPECT_EQ(configured.Call(1).at("archive"), HexOf(archive, 256));
      EXPECT_EQ(stored.Call(3).at("names"), config.Call(2).at("names"));
      EXPECT_EQ(stored.Call(3).at("kinds"), config.Call(2).at("kinds"));
      // The chips programmed, the start, one pass and a write to channel 0: the same accesses, the
      // same values.
      Json io = Json::array();
      for (size_t call = 2; call <= 6; ++call) {
        EXPECT_EQ(stored.Call(call).at("io"), configured.Call(call - 1).at("io")) << call;
        io.insert(io.end(), stored.Call(call).at("io").begin(), stored.Call(call).at("io").end());
      }
      EXPECT_EQ(stored.Call(5).at("values"), configured.Call(4).at("values"));
      EXPECT_EQ(stored.Call(6).at("values"), configured.Call(5).at("values"));
      if (file == board.x86) {
        EXPECT_FALSE(io.empty());
      }
    }
    fs::remove_all(dir);
  }
}

// project.toml as a person left it, comments and all, through set and remove.
TEST(Project, EditsKeepTheCommentsAndTheLinesNotChanged) {
  const fs::path dir = Fresh("edits");
  ExpectRuns(Project({"new", dir}));
  ExpectRuns(Project({"add", dir, "press1", "--board", "tavrel", "--input", "ad0=1.25"}));
  ExpectRuns(Project({"add", dir, "press2", "--board", "tavrel", "--base", "0x200", "--build", "arm"}));
  ExpectRuns(Project({"add", dir, "gate", "--board", "halvex", "--cycle", "250"}));
  // A person's comments: above a device, after a value, in the properties.
  std::string text = Slurp(dir / "project.toml");
  text = std::regex_replace(text, std::regex("name = \"press2\""), "name = \"press2\"   # the second press");
  text = std::regex_replace(text, std::regex("\\[\\[device\\]\\]\nname = \"gate\""),
                            "# the gate at the yard\n[[device]]\nname = \"gate\"");
  text = std::regex_replace(text, std::regex("cycle_ms = 1000\nunit = 1"), "cycle_ms = 1000  # fast enough\nunit = 1");
  WriteText(dir / "project.toml", text);

  const HostRun set = Project(
      {"set", dir, "press1", "--cycle", "500", "--set", "输入类型=1 - 双端", "--input", "ad0=2.5", "--unit", "7"});
  ExpectRuns(set);
  EXPECT_NE(set.out.find("127.0.0.1:1502 unit 7"), std::string::npos) << set.out;
  std::string expected = std::regex_replace(text, std::regex("cycle_ms = 1000  # fast enough\nunit = 1"),
                                            "cycle_ms = 500  # fast enough\nunit = 7");
  expected = std::regex_replace(expected, std::regex("ad0 = \"1.25\""), "ad0 = \"2.5\"");
  expected = std::regex_replace(expected, std::regex("\"输入类型\" = \"[^\"]*\"\n"), "\"输入类型\" = \"1 - 双端\"\n",
                                std::regex_constants::format_first_only);
  EXPECT_EQ(Slurp(dir / "project.toml"), expected);

  ExpectRuns(Project({"remove", dir, "gate"}));
  const std::string removed = Slurp(dir / "project.toml");
  EXPECT_EQ(removed.find("gate"), std::string::npos) << removed;
  EXPECT_EQ(removed, expected.substr(0, expected.find("\n# the gate at the yard")));
  EXPECT_FALSE(fs::exists(dir / "devices/gate.settings"));
  EXPECT_FALSE(fs::exists(dir / "devices/gate.settings.texts.json"));

  // Only the loader's own file of the update is left: nothing half-written beside it.
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_TRUE(entry.path().filename() == "project.toml" || entry.path().filename() == "devices") << entry.path();
  const HostRun show = Project({"show", dir, "--json"});
  ExpectRuns(show);
  ASSERT_EQ(show.answer.at("devices").size(), 2u);
  const Json& press1 = show.answer.at("devices")[0];
  EXPECT_EQ(press1.at("cycle_ms"), 500);
  EXPECT_EQ(press1.at("unit"), 7);
  EXPECT_EQ(press1.at("inputs"), Json::array({"ad0=2.5"}));
  EXPECT_EQ(press1.at("ports"), "0x100-0x10F");
  EXPECT_EQ(show.answer.at("devices")[1].at("ports"), "0x200-0x20F");
  EXPECT_EQ(show.answer.at("devices")[1].at("driver"), Dist("TavrelE_ARMV4.drv"));
  fs::remove_all(dir);
}

// What is refused, each in one line with exit status 2, and nothing written then.
TEST(Project, RefusesWhatTheDriverOrTheProjectCannotTake) {
  const fs::path dir = Fresh("refusals");
  ExpectRuns(Project({"new", dir}));
  ExpectRuns(Project({"add", dir, "a", "--board", "tavrel", "--hardware"}));
  const std::string before = Slurp(dir / "project.toml");
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"add", dir, "b", "--board", "tavrel", "--set", "输入类型=2 - 三端"}, "is no choice of 输入类型"},
      {{"add", dir, "b", "--board", "tavrel", "--set", "没有=1"}, "has no property \"没有\""},
      {{"add", dir, "b", "--board", "tavrel", "--hardware"}, "overlap those of a (0x100-0x10F) on this machine's bus"},
      {{"add", dir, "b", "--board", "tavrel", "--hardware", "--base", "0x40"}, "system timer"},
      {{"add", dir, "b", "--board", "tavrel", "--input", "nope=1"}, "has no input \"nope\""},
      {{"add", dir, "b", "--board", "tavrel", "--input", "ad0=high"}, "is not a number"},
      {{"add", dir, "b", "--board", "tavrel", "--unit", "1"}, "unit 1 is a's"},
      {{"add", dir, "b", "--board", "tavrel", "--cycle", "5"}, "at least 10"},
      {{"add", dir, "b", "--board", "nosuch"}, "no board \"nosuch\""},
      {{"add", dir, "a", "--board", "tavrel"}, "has a device a already"},
      {{"add", dir, "b c", "--board", "tavrel"}, "is not 1 to 32"},
      {{"add", dir, "b", "--board", "tavrel", "--build", "missing.drv"}, "no runtime file"},
      {{"add", dir, "b", "--board", "tavrel", "--ports", "0x300-0x30F"}, "is for --hardware only"},
      {{"set", dir, "zz", "--cycle", "100"}, "has no device zz"},
      {{"new", dir}, "a project is here already"},
  };
  for (const auto& c : cases) {
    const HostRun run = Project(c.args);
    EXPECT_EQ(run.status, 2) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  EXPECT_EQ(Slurp(dir / "project.toml"), before);
  EXPECT_FALSE(fs::exists(dir / "devices/b.settings"));
  // Simulated boards at the same ports are apart: a warning, and the device is added.
  const HostRun warned = Project({"add", dir, "b", "--board", "tavrel"});
  ExpectRuns(warned);
  EXPECT_NE(warned.err.find("warning: the ports 0x100-0x10F of b overlap those of a"), std::string::npos) << warned.err;
  EXPECT_NE(warned.out.find("Modbus 127.0.0.1:1502 unit 2"), std::string::npos) << warned.out;
  // From real ports back to a simulated board, and on to real ports again.
  ExpectRuns(Project({"set", dir, "a", "--simulated", "--input", "ad0=1"}));
  EXPECT_EQ(Slurp(dir / "project.toml").find("hardware"), std::string::npos);
  ExpectRuns(Project({"set", dir, "a", "--hardware", "--ports", "0x300-0x30F"}));
  const HostRun show = Project({"show", dir, "--json"});
  ExpectRuns(show);
  EXPECT_EQ(show.answer.at("devices")[0].at("hardware"),
            Json({{"ports", "0x300-0x30F"}, {"allow_system_ports", false}}));
  EXPECT_EQ(show.answer.at("devices")[0].count("inputs"), 0u);
  fs::remove_all(dir);
}

// A project damaged by hand: refused by the loader in one line naming the file and the line.
TEST(Project, DamageIsRefusedNamingTheFileAndTheLine) {
  const fs::path dir = Fresh("damage");
  ExpectRuns(Project({"new", dir}));
  ExpectRuns(Project({"add", dir, "press1", "--board", "tavrel"}));
  ExpectRuns(Project({"add", dir, "press2", "--board", "tavrel", "--base", "0x200"}));
  const std::string good = Slurp(dir / "project.toml");
  const std::string file = (dir / "project.toml").string();
  auto lineAt = [&](const std::string& text, size_t at) {
    return std::to_string(std::count(text.begin(), text.begin() + long(at), '\n') + 1);
  };
  const struct {
    std::string from, to, says;
  } cases[] = {
      {"\"重复采集次数\" = \"5\"", "\"重复采集次数\" = \"6\"",
       "device press1, property \"重复采集次数\": \"6\" is not the kept text \"5\" (edited by hand: run `varnhost "
       "project set`)"},
      {"cycle_ms = 1000", "cycle_ms = 1000 = 2", "damaged"},
      {"cycle_ms = 1000", "cycle_ms = 5", "cycle_ms is not a whole number from 10"},
      {"unit = 2", "unit = 1", "unit 1 is taken"},
      {"board = \"tavrel\"", "board = \"tavrell\"", "no board \"tavrell\""},
      {"cycle_ms = 1000", "cycle = 1000", "has no key \"cycle\""},
      {"name = \"press2\"", "name = \"press1\"", "a second device named press1"},
  };
  for (const auto& c : cases) {
    std::string text = good;
    const size_t at = text.find(c.from);
    text.replace(at, c.from.size(), c.to);
    WriteText(dir / "project.toml", text);
    const HostRun show = Project({"show", dir});
    EXPECT_EQ(show.status, 2) << c.says;
    EXPECT_EQ(show.err.rfind("varnhost: " + file + ":" + lineAt(text, at) + ": ", 0), 0u) << show.err;
    EXPECT_NE(show.err.find(c.says), std::string::npos) << show.err;
    EXPECT_EQ(std::count(show.err.begin(), show.err.end(), '\n'), 1) << show.err;
  }
  // A hand-edited property is put right by `project set`, which configures with it.
  std::string text = good;
  const std::string five = "\"重复采集次数\" = \"5\"";
  text.replace(text.find(five), five.size(), "\"重复采集次数\" = \"6\"");
  WriteText(dir / "project.toml", text);
  ExpectRuns(Project({"set", dir, "press1"}));
  ExpectRuns(Project({"show", dir}));
  EXPECT_NE(Json::parse(Slurp(dir / "devices/press1.settings.texts.json")).at("texts").dump().find("\"6\""),
            std::string::npos);
  // A settings archive that does not fit its texts any more.
  WriteText(dir / "devices/press2.settings", std::string(8, '\0'));
  const HostRun stale = Project({"show", dir});
  EXPECT_EQ(stale.status, 2);
  EXPECT_NE(stale.err.find("press2.settings.texts.json: does not belong to the stored archive"), std::string::npos)
      << stale.err;
  fs::remove_all(dir);
}

// The example plant is what its commands make: made anew, every file has the same bytes.
TEST(Project, TheExamplePlantIsWhatItsCommandsMake) {
  const fs::path plant = fs::path(VARN_SOURCE_DIR) / "examples/plant";
  const fs::path dir = Fresh("plant");
  const HostRun made = RunProgram({"sh", (plant / "make.sh").string(), dir.string(), VarnhostProgram(), VARN_DIST_DIR});
  ASSERT_EQ(made.status, 0) << made.err;
  std::vector<std::string> ours, theirs;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) ours.push_back(fs::relative(e.path(), dir).string());
  for (const auto& e : fs::recursive_directory_iterator(plant))
    if (e.is_regular_file() && e.path().filename() != "make.sh")
      theirs.push_back(fs::relative(e.path(), plant).string());
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(ours, theirs);
  for (const auto& f : ours) EXPECT_EQ(Slurp(dir / f), Slurp(plant / f)) << f;
  const HostRun show = Project({"show", plant.string(), "--json"});
  ExpectRuns(show);
  EXPECT_GE(show.answer.at("devices").size(), 5u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace varntest
