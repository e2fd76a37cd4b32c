// What every hand-coded driver does alike, checked once over every hand-coded board's shipped files
// (tests/handcoded_core_test.cpp): the fixed default texts and their choices, the archive of a new
// record and after a set, the information entry points and the settings lifecycle, the bounds of
// the host's arrays, and a pass on a floating bus or a stub. A board's test file gives its facts and
// instantiates the suite over its files:
//
//   const HandcodedBoardFacts kFacts = {...};
//   INSTANTIATE_TEST_SUITE_P(Tavrel, HandcodedCore, HandcodedFilesOf(kFacts), HandcodedFileName);
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/varnhost_runner.h"

namespace varntest {

// Choice lists that several hand-coded boards show alike.
inline const Json kInputRangeChoiceTexts = {"0 - ±5V", "1 - ±10V", "2 - 0 ～ 10V"};
inline const Json kGainChoiceTexts = {"0 - 1", "1 - 2", "2 - 4", "3 - 8", "4 - 16"};
inline const Json kReduceChoiceTexts = {"0 - 平均值处理", "1 - 最大最小值处理"};
inline const Json kDirectionChoiceTexts = {"0 - 数字量输入", "1 - 数字量输出"};

struct HandcodedBoardFacts {
  std::vector<std::string> files;  // configuration, x86 runtime and ARM runtime build
  Json names, shownTexts, kinds;   // what SvrGetProperty shows, whatever the settings
  // The choices of each choice property, by name.
  std::vector<std::pair<std::string, Json>> choices;
  // The stored words of a new record; empty for a board that keeps its settings in memory only.
  std::vector<int32_t> newRecord;
  // The stored words after a SvrSetProperty that hands back the shown texts.
  std::vector<int32_t> recordAfterShownTexts;
  int channelCount;  // of a new record
  std::function<BoardInformation(const std::string& file)> information;
  // The value array (channelCount elements, all -7 before) after one pass of a new record with
  // every channel enabled, where every read gives all ones (a floating bus, or a stub).
  std::function<Json(const std::string& file)> floatingPass;
  // What SvrDevIOCtrl returns for a command without one of its delimiters.
  int resultWithoutDelimiter = 1;
  // Whether SvrGetProperty and SvrEnumPropertyValue create the settings of a new record.
  bool propertyListsCreateSettings = true;
};

struct HandcodedFile {
  const HandcodedBoardFacts* board;
  std::string file;
};
// Test names and failure messages show the file.
inline void PrintTo(const HandcodedFile& f, std::ostream* out) { *out << f.file; }

class HandcodedCore : public ::testing::TestWithParam<HandcodedFile> {
 protected:
  const HandcodedBoardFacts& Board() const { return *GetParam().board; }
  const std::string& File() const { return GetParam().file; }
};

inline ::testing::internal::ParamGenerator<HandcodedFile> HandcodedFilesOf(const HandcodedBoardFacts& board) {
  std::vector<HandcodedFile> files;
  for (const std::string& file : board.files) files.push_back({&board, file});
  return ::testing::ValuesIn(files);
}

inline std::string HandcodedFileName(const ::testing::TestParamInfo<HandcodedFile>& info) {
  std::string name = info.param.file;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

}  // namespace varntest
