// The hand-coded driver core as every hand-coded board ships it: each board's test file gives its
// facts (support/handcoded_core.h) and instantiates these tests over its three files.
#include "support/handcoded_core.h"

#include <gtest/gtest.h>

using namespace varntest;

// The file only defines the suite and each board's test file instantiates it, so this keeps a test
// binary that has no such instantiation from reporting HandcodedCore as an uninstantiated suite.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HandcodedCore);

TEST_P(HandcodedCore, PropertiesShowTheFixedDefaultsWithTheirChoices) {
  const HandcodedBoardFacts& b = Board();
  // Call layout: 0 reads the properties, 1 to names.size() enumerate each name, names.size()+1
  // enumerates an unknown name, then a Set, then a final read at calls.size()-1.
  std::vector<Json> calls = {kGetProperty};
  for (const Json& name : b.names)
    calls.push_back({{"call", "SvrEnumPropertyValue"}, {"name", name}, {"list", {"kept"}}});
  calls.push_back({{"call", "SvrEnumPropertyValue"}, {"name", "no such property"}, {"list", {"kept"}}});
  // Every choice property set to its last choice: the shown texts stay the defaults.
  Json lastChoices = Json::object();
  for (const auto& [name, choices] : b.choices) lastChoices[name] = choices.back();
  calls.push_back(Set(lastChoices));
  calls.push_back(kGetProperty);
  const HostRun run = Drive(Script(File(), calls));

  for (size_t at : {size_t(0), calls.size() - 1}) {
    const Json& shown = run.Call(at);
    EXPECT_EQ(shown["result"], 1);
    EXPECT_EQ(shown["names"], b.names);
    EXPECT_EQ(shown["values_text"], b.shownTexts) << "the shown texts never follow the settings";
    EXPECT_EQ(shown["kinds"], b.kinds);
  }
  // Only the calls before the Set are checked, so each of them still shows the settings created
  // with the property lists.
  for (size_t i = 0; i <= b.names.size() + 1; ++i)
    EXPECT_EQ(run.Call(i)["settings"], b.propertyListsCreateSettings) << "call " << i;
  for (size_t p = 0; p < b.names.size(); ++p) {
    // The list handed in keeps its "kept" entry and gets the property's choices appended; for
    // example, choices {"A","B"} give {"kept","A","B"}, and a property without choices gives just
    // {"kept"}.
    Json expected = {"kept"};
    for (const auto& [name, choices] : b.choices)
      if (name == b.names[p])
        for (const Json& c : choices) expected.push_back(c);
    EXPECT_EQ(run.Call(1 + p)["list"], expected) << b.names[p];
    EXPECT_EQ(run.Call(1 + p)["result"], 1);
  }
  EXPECT_EQ(run.Call(1 + b.names.size())["list"], Json({"kept"}));
}

TEST_P(HandcodedCore, NewRecordIsStoredAndASetRewritesExactlyTheRecord) {
  const HandcodedBoardFacts& b = Board();
  // Call order: 0 reads, 1 sets nothing, 2 ends the run, 3 starts a new settings set, and 4 sets
  // again so that 4 reads its record back from what 1 stored.
  const HostRun run = Drive(Script(File(), {kGetProperty, Set(Json::object()), HostCall("SvrExitDevRun"),
                                            HostCall("SvrInitDevSet"), Set(Json::object())}));
  if (b.newRecord.empty()) {  // settings in memory only: the archive is never touched
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(run.Call(i)["archive_size"], 0) << i;
    return;
  }
  EXPECT_TRUE(run.Call(0)["settings"]);
  EXPECT_EQ(run.Call(0)["archive_size"], 16534) << "the first write grows the archive by a whole step";
  std::vector<int32_t> grown = b.newRecord;
  grown.resize(64, 0);  // the 256 bytes the answer shows: the record, then zeros
  EXPECT_EQ(ArchiveWords(run.Call(0)), grown);
  // The archive size counts 4 bytes per stored int32 word, so a record of 10 words gives 40.
  EXPECT_EQ(run.Call(1)["archive_size"], 4 * b.recordAfterShownTexts.size());
  EXPECT_EQ(ArchiveWords(run.Call(1)), b.recordAfterShownTexts);
  EXPECT_FALSE(run.Call(2)["settings"]);
  EXPECT_TRUE(run.Call(3)["settings"]);
  EXPECT_EQ(ArchiveWords(run.Call(4)), b.recordAfterShownTexts) << "loaded back from the stored bytes";
  EXPECT_EQ(run.Call(4)["archive_size"], 4 * b.recordAfterShownTexts.size());
}

TEST_P(HandcodedCore, InformationEntryPointsAndTheSettingsLifecycle) {
  ExpectInformationAndLifecycle(File(), Board().information(File()));
}

TEST_P(HandcodedCore, PassOnAFloatingBusOrAStubReadsAllOnes) {
  const int n = Board().channelCount;
  const HostRun run =
      Drive(Script(File(), {HostCall("SvrInitDevSet"), {{"call", "SvrGetChannel"}}, HostCall("SvrCollectDevData")},
                   {{"values", Values(-7, n)}}));
  EXPECT_EQ(run.Call(1)["names"].size(), size_t(n));
  EXPECT_EQ(run.Call(2)["result"], 1);
  EXPECT_EQ(run.Call(2)["values"], Board().floatingPass(File()));
}

TEST_P(HandcodedCore, HostArraysAreUsedOnlyWhereTheyHaveElements) {
  const HandcodedBoardFacts& b = Board();
  const int n = b.channelCount;
  // Channels run from 0 to n-1, so this is one past the last; for example, n = 8 gives
  // "VARN_WRITE(8=1)".
  const std::string outside = "VARN_WRITE(" + std::to_string(n) + "=1)";
  struct Case {
    std::string command;
    int result;
  };
  const Case cases[] = {
      {"VARN_WRITE(-1=1)", 0},
      {outside, 0},
      {"VARN_WRITE(1=nan)", 0},
      {"VARN_WRITE(1=inf)", 0},
      {"VARN_WRITE(x=1)", 0},
      {"VARN_WRITE(1=)", 0},
      {"SET(1=1)", 0},
      {" VARN_WRITE(1=1)", 0},
      {"VARN_WRITE(1=1", b.resultWithoutDelimiter},
      {"VARN_WRITE 1=1", b.resultWithoutDelimiter},
  };
  // Call 0 starts the settings set, so case i is answered by call 1+i.
  std::vector<Json> calls = {HostCall("SvrInitDevSet")};
  for (const Case& c : cases) calls.push_back({{"call", "SvrDevIOCtrl"}, {"command", c.command}});
  const HostRun run = Drive(Script(File(), calls, {{"values", Values(0.5, n)}}));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Json& call = run.Call(1 + i);
    EXPECT_EQ(call["result"], cases[i].result) << cases[i].command;
    // Every case is refused, so the values preset to 0.5 stay unchanged and no port event happens.
    EXPECT_EQ(call["values"], Values(0.5, n)) << cases[i].command;
    EXPECT_EQ(PortEvents(call), Json::array()) << cases[i].command << " reaches no output";
  }
  // A pass and writes on arrays of one element: nothing beyond them is read or written.
  const HostRun tiny = Drive(Script(File(),
                                    {HostCall("SvrInitDevSet"),
                                     {{"call", "SvrCollectDevData"}, {"enabled", Json::array({1})}},
                                     {{"call", "SvrDevIOCtrl"}, {"command", "VARN_WRITE(0=1)"}},
                                     {{"call", "SvrDevIOCtrl"}, {"command", outside}}},
                                    {{"values", Json::array({-3.0})}}));
  // Calls 1 to 3 (the pass, the write to channel 0 and the write to index n) each still show
  // exactly one value.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(tiny.Call(i)["values"].size(), 1u) << i;
}
