// The table-driven core as every table-driven board ships it: each board's test file gives its
// facts (support/tabledriven_core.h) and instantiates these tests over its three files.
#include "support/tabledriven_core.h"

#include <gtest/gtest.h>

#include <climits>

using namespace varntest;

// The TableDrivenCore suite is instantiated only by the board test files, so a binary that links
// none of them would otherwise report the suite as uninstantiated and fail.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TableDrivenCore);

namespace {

// Sends one name with one text, so only the property at position 0 can match; nothing from an
// earlier SvrGetProperty is handed back beside it.
Json SetFirst(const std::string& name, const std::string& text) {
  return {{"call", "SvrSetProperty"}, {"names", {name}}, {"values_text", {text}}};
}
Json Write(const std::string& command) { return {{"call", "SvrDevIOCtrl"}, {"command", command}}; }
// Builds the well-formed write command; for example, Command(3, "1") gives "VARN_WRITE(3=1)". The
// write test builds its malformed variants from it.
std::string Command(int index, const std::string& value) {
  return "VARN_WRITE(" + std::to_string(index) + "=" + value + ")";
}

}  // namespace

// On a fresh record the first get shows the defaults over a 16534-byte archive. The empty set then
// cuts the archive to 4 bytes per setting, so 12 settings leave 48. SvrExitDevRun drops the
// settings and SvrInitDevSet brings them back. The last get reads the same texts back from those
// stored bytes.
TEST_P(TableDrivenCore, FreshArchiveGetsTheDefaultsAndASetLeavesExactlyTheSettings) {
  const TableDrivenBoardFacts& b = Board();
  const size_t n = b.defaults.size();
  const HostRun run = Drive(Script(
      File(), {kGetProperty, Set(Json::object()), HostCall("SvrExitDevRun"), HostCall("SvrInitDevSet"), kGetProperty}));
  const Json& first = run.Call(0);
  EXPECT_EQ(first["result"], 1);
  EXPECT_EQ(first["names"], b.NamesOf(File()));
  EXPECT_EQ(first["values_text"], b.shownDefaults);
  EXPECT_EQ(first["kinds"], b.kinds);
  EXPECT_EQ(first["archive_size"], 16534);
  std::vector<int32_t> grown = b.defaults;
  // Padding with zeros to 64 words makes the comparison cover the whole shown prefix, not just the
  // settings, so any stray byte behind them fails.
  grown.resize(64, 0);  // the 256 bytes the answer shows: the settings, then zeros
  EXPECT_EQ(ArchiveWords(first), grown);
  EXPECT_EQ(run.Call(1)["archive_size"], 4 * n);
  EXPECT_EQ(ArchiveWords(run.Call(1)), b.defaults);
  EXPECT_FALSE(run.Call(2)["settings"]);
  EXPECT_EQ(run.Call(2)["result"], 1);
  EXPECT_TRUE(run.Call(3)["settings"]);
  EXPECT_EQ(run.Call(4)["values_text"], b.shownDefaults) << "loaded again from the stored bytes";
  EXPECT_EQ(run.Call(4)["archive_size"], 4 * n);
}

// Only the first 4N bytes are read, so the text shown and the rewritten words never depend on the
// board's defaults or on the tail.
TEST_P(TableDrivenCore, StoredBytesLoadAsTheyAreAndShortOnesLeaveZeros) {
  const TableDrivenBoardFacts& b = Board();
  const size_t n = b.defaults.size();
  ASSERT_EQ(b.stored.size(), n);
  // Exactly 4N bytes, and 4N bytes with more behind them: the settings are the bytes, whatever the
  // defaults; bytes beyond 4N are not read and go at the next set.
  for (const std::string& tail : {std::string(), std::string("deadbeef")}) {
    const HostRun run =
        Drive(Script(File(), {kGetProperty, Set(Json::object())}, {{"archive", WordsHex(b.stored) + tail}}));
    EXPECT_EQ(run.Call(0)["values_text"], b.shownStored);
    // Halving the tail's hex digits gives its bytes: "deadbeef" adds 4 bytes, so call 0 sees 4N +
    // 4 and the set cuts back to 4N.
    EXPECT_EQ(run.Call(0)["archive_size"], 4 * n + tail.size() / 2);
    EXPECT_EQ(run.Call(1)["archive_size"], 4 * n);
    EXPECT_EQ(ArchiveWords(run.Call(1)), b.stored);
  }
  // Two bytes, or one word of several: what the bytes cannot supply is 0, not its default; a set
  // then leaves exactly 4N bytes.
  std::vector<std::pair<std::string, int32_t>> shortArchives = {{"6001", 0}};
  // A single word is shorter than the record only when the board has at least two settings; with
  // one setting it would be the whole record and is covered above.
  if (n > 1) shortArchives.push_back({WordsHex({0x2A0}), 0x2A0});
  // Each pair gives the archive's hex and the word expected in setting 0. Every later setting is
  // expected as 0, and its shown text comes from shownZeros.
  for (const auto& [bytes, first] : shortArchives) {
    const HostRun run = Drive(Script(File(), {kGetProperty, Set(Json::object())}, {{"archive", bytes}}));
    std::vector<int32_t> loaded(n, 0);
    loaded[0] = first;
    Json shown = b.shownZeros;
    // Only the first shown text changes, to the decimal of the loaded word; the others stay as the
    // board shows a 0.
    shown[0] = std::to_string(first);
    EXPECT_EQ(run.Call(0)["values_text"], shown) << bytes;
    EXPECT_EQ(run.Call(1)["archive_size"], 4 * n) << bytes;
    EXPECT_EQ(ArchiveWords(run.Call(1)), loaded) << bytes;
  }
}

// Each case first sets the property to 500, so a text that leaves the field alone would show 500.
// Only the empty text does this. Any other text is read as a decimal, and a text with no readable
// number stores 0. Leading spaces and a sign are taken, the number ends at the first non-digit
// ("0x160" reads as 0), and values past the int32 range clamp to INT32_MAX or INT32_MIN.
TEST_P(TableDrivenCore, TypedNumbersReadAsDecimalAndAlwaysRewriteTheArchive) {
  struct Case {
    const char* text;
    int32_t stored;
  };
  const Case cases[] = {
      {"abc", 0},
      {" 352", 352},
      {"352abc", 352},
      {"0x160", 0},
      {"", 500},
      {"   ", 0},
      {"-", 0},
      {"+12", 12},
      {"-5", -5},
      {"2147483647", INT32_MAX},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
  };
  const std::string name = Board().NamesOf(File())[0];
  const size_t n = Board().defaults.size();
  for (const Case& c : cases) {
    // The archive is 4N bytes after every case, the empty text included, because the set rewrites
    // the archive even when the field keeps its value.
    const HostRun run = Drive(Script(File(), {SetFirst(name, "500"), SetFirst(name, c.text), kGetProperty}));
    EXPECT_EQ(run.Call(1)["archive_size"], 4 * n) << c.text;
    EXPECT_EQ(ArchiveWords(run.Call(1))[0], c.stored) << "'" << c.text << "'";
    EXPECT_EQ(run.Call(2)["values_text"][0], std::to_string(c.stored)) << "'" << c.text << "'";
  }
  // Fixed positions: a name is looked for only at its own position; case does not matter.
  std::string otherCase = name;
  // The lower-cased copy checks that matching ignores letter case.
  for (char& ch : otherCase) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // "other" sits at position 0 and the real name at position 1, so neither matches and the record
  // stays at the defaults. The next call uses the lower-cased name at position 0 and stores 7.
  const HostRun run =
      Drive(Script(File(), {{{"call", "SvrSetProperty"}, {"names", {"other", name}}, {"values_text", {"1", "2"}}},
                            SetFirst(otherCase, "7")}));
  EXPECT_EQ(ArchiveWords(run.Call(0)), Board().defaults);
  EXPECT_EQ(ArchiveWords(run.Call(1))[0], 7);
}

// SvrEnumPropertyValue appends a property's choice texts behind what the host list already holds
// ("kept"). Properties without choices, and an unknown name, leave the list as it was.
TEST_P(TableDrivenCore, ChoicePropertiesListTheirTextsAndTakeThemWhole) {
  const TableDrivenBoardFacts& b = Board();
  const Json& names = b.NamesOf(File());
  std::vector<Json> calls = {kGetProperty};
  for (const Json& name : names)
    calls.push_back({{"call", "SvrEnumPropertyValue"}, {"name", name}, {"list", {"kept"}}});
  calls.push_back({{"call", "SvrEnumPropertyValue"}, {"name", "no such property"}, {"list", {"kept"}}});
  // Every choice property set to its last choice, in another letter case.
  Json last = Json::object();
  std::vector<int32_t> taken = b.defaults;
  Json shown = b.shownDefaults;
  // b.choices maps a property position to its texts. The last choice stores its index, so three
  // choices store 2. The shown text keeps the board's own letter case even though the set sends it
  // lower-cased.
  for (const auto& [p, choices] : b.choices) {
    std::string text = choices.back();
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    last[names[p].get<std::string>()] = text;
    taken[p] = static_cast<int32_t>(choices.size()) - 1;
    shown[p] = choices.back();
  }
  calls.push_back(Set(last));
  calls.push_back(kGetProperty);
  const HostRun run = Drive(Script(File(), calls));
  for (size_t p = 0; p < names.size(); ++p) {
    Json expected = {"kept"};
    for (const auto& [at, choices] : b.choices)
      if (at == p)
        for (const Json& c : choices) expected.push_back(c);
    EXPECT_EQ(run.Call(1 + p)["list"], expected) << names[p];
    EXPECT_EQ(run.Call(1 + p)["result"], 1);
  }
  EXPECT_EQ(run.Call(1 + names.size())["list"], Json({"kept"}));
  // The next-to-last call is the Set and the last is the get that reads the settings back.
  EXPECT_EQ(ArchiveWords(run.Call(calls.size() - 2)), taken);
  EXPECT_EQ(run.Call(calls.size() - 1)["values_text"], shown) << "the values show the settings";
}

// Only SvrGetChannel runs, with no archive given, and the answer still reports settings after it.
TEST_P(TableDrivenCore, ChannelTableOfANewRecord) {
  const HostRun run = Drive(Script(File(), {HostCall("SvrGetChannel")}));
  EXPECT_EQ(run.Call(0)["result"], 1);
  EXPECT_EQ(run.Call(0)["names"], Board().channelNames);
  EXPECT_EQ(run.Call(0)["kinds"], Board().channelKinds);
  EXPECT_TRUE(run.Call(0)["settings"]);
}

// The board gives a BoardInformation record per file, because the expected device and file names
// can differ between builds.
TEST_P(TableDrivenCore, InformationEntryPointsAndTheSettingsLifecycle) {
  ExpectInformationAndLifecycle(File(), Board().information(File()));
}

// Every command returns 0 and changes no value or port. The first is well formed but aims at
// silentIndex, which reaches no writer. Each of the others breaks one part of the syntax or value:
// a lower-case verb with a tail, missing parentheses, another verb, a leading space, a non-numeric
// or non-finite value, or a negative index. o falls back to s when the board has no output index.
TEST_P(TableDrivenCore, WriteCommandsReturnZeroAndOnlyWellFormedOnesReachAWriter) {
  const TableDrivenBoardFacts& b = Board();
  const int s = b.silentIndex;
  const int o = b.outputIndex >= 0 ? b.outputIndex : s;
  const std::string at = std::to_string(o);
  const std::vector<std::string> commands = {
      Command(s, "1"),
      "varn_write(" + std::to_string(s) + "=1)tail",
      "VARN_WRITE " + at + "=1",
      "VARN_WRITE(" + at + "=1",
      "VARN_WRITE" + at + "=1)",
      "SET(" + at + "=1)",
      " " + Command(o, "1"),
      "VARN_WRITE(x=1)",
      Command(o, ""),
      Command(o, "x"),
      Command(o, "nan"),
      Command(o, "inf"),
      Command(o, "-inf"),
      Command(-4, "1"),
  };
  std::vector<Json> calls;
  for (const std::string& c : commands) calls.push_back(Write(c));
  // The host's value array has 70 elements, all 0, so any stored write would show.
  const HostRun run = Drive(Script(File(), calls, {{"values", 70}}));
  EXPECT_TRUE(run.Call(0)["settings"]) << "a write without settings gets them first";
  Json values = Json(std::vector<double>(70, 0.0));
  if (b.presetsSlotZero) values[0] = 1.0;  // slot 0 is set before every command
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(run.Call(i)["result"], 0) << commands[i];
    EXPECT_EQ(PortEvents(run.Call(i)), Json::array()) << commands[i] << " reaches no writer";
    EXPECT_EQ(run.Call(i)["values"], values) << commands[i];
  }
}

// A negative allOnesInputs skips the board. Otherwise the first allOnesInputs values read 1.0, and
// the others keep the host's -7 across an array two longer than the channel table.
TEST_P(TableDrivenCore, PassOnAFloatingBusOrAStubReadsAllOnes) {
  const int inputs = Board().allOnesInputs;
  if (inputs < 0) GTEST_SKIP() << "not a plain digital board";
  const int n = static_cast<int>(Board().channelNames.size());
  const HostRun run = Drive(
      Script(File(), {HostCall("SvrInitDevRun"), HostCall("SvrCollectDevData")}, {{"values", Values(-7.0, n + 2)}}));
  Json values = Values(-7.0, n + 2);
  for (int c = 0; c < inputs; ++c) values[c] = 1.0;
  EXPECT_EQ(run.Call(1)["result"], 0);
  EXPECT_EQ(run.Call(1)["values"], values);
  // The check runs over every event of the pass, so one write would fail it.
  for (const Json& e : PortEvents(run.Call(1))) EXPECT_EQ(e["op"], "in") << "a pass only reads";
}

// The host hands a one-element value array and an empty enable array. The collect, and writes at
// silentIndex, outputIndex and the last channel, must leave the value array at one element.
TEST_P(TableDrivenCore, HostArraysAreUsedOnlyWhereTheyHaveElements) {
  const TableDrivenBoardFacts& b = Board();
  std::vector<Json> calls = {HostCall("SvrInitDevRun"), {{"call", "SvrCollectDevData"}, {"enabled", Json::array()}}};
  // outputIndex is -1 on boards without one, so negative indexes add no call.
  for (int index : {b.silentIndex, b.outputIndex, int(b.channelNames.size()) - 1})
    if (index >= 0) calls.push_back(Write(Command(index, "1")));
  const HostRun run = Drive(Script(File(), calls, {{"values", Json::array({-3.0})}}));
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(run.Call(i)["values"].size(), 1u) << i;
}
