// What every table-driven driver does alike, checked once over every table-driven board's shipped
// files (tests/tabledriven_core_test.cpp): the settings and their archive bytes, the property,
// choice and channel walks, typed numbers, the write command, the information entry points and the
// bounds of the host's arrays. A board's test file gives its facts and instantiates the suite:
//
//   const TableDrivenBoardFacts kFacts = {...};
//   INSTANTIATE_TEST_SUITE_P(Jostra, TableDrivenCore, TableDrivenFilesOf(kFacts), TableDrivenFileName);
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/varnhost_runner.h"

namespace varntest {

struct TableDrivenBoardFacts {
  std::vector<std::string> files = {};                // configuration, x86 runtime and ARM runtime build
  Json names = {};                                    // the property names
  Json configurationNames = {};                       // the configuration build's, where they differ (else null)
  Json kinds = {};                                    // of the properties: 0 a text entry, 1 a choice list
  std::vector<std::pair<size_t, Json>> choices = {};  // the choices of each choice property, by position
  std::vector<int32_t> defaults = {};                 // the settings of a new record
  Json shownDefaults = {};                            // and how SvrGetProperty shows them
  std::vector<int32_t> stored = {};                   // settings some project stored, each unlike its default
  Json shownStored = {};
  Json shownZeros = {};  // how settings of all zeros show (what a too short archive leaves)
  Json channelNames = Json::array(), channelKinds = Json::array();  // the channel table of a new record
  std::function<BoardInformation(const std::string& file)> information;
  int silentIndex = 0;           // a channel index that reaches no writer
  int outputIndex = -1;          // a channel index that reaches a writer (-1: the board has no output)
  bool presetsSlotZero = false;  // slot 0 of the value array is set to 1.0 before every command
  // A plain digital board (support/digital_ports.h): how many inputs (the first channels) a pass
  // reads as 1.0 on a floating bus or a stub, every other slot untouched (-1: not such a board).
  int allOnesInputs = -1;

  const Json& NamesOf(const std::string& file) const {
    const bool configuration = file.size() > 4 && file.substr(file.size() - 4) == ".dll";
    return configuration && !configurationNames.is_null() ? configurationNames : names;
  }
};

// Appends a channel group named as the core names it: prefix and a number of at least two digits.
inline void AddGroup(Json& names, Json& kinds, const std::string& prefix, int count, int kind) {
  for (int k = 0; k < count; ++k) {
    names.push_back(prefix + (k < 10 ? "0" : "") + std::to_string(k));
    kinds.push_back(kind);
  }
}

// The value `varnhost run` shows for an input channel in the last cycle it prints ("" if none).
inline std::string Shown(const std::string& out, const std::string& channel) {
  const size_t at = out.rfind(channel + " ");
  if (at == std::string::npos) return "";
  std::istringstream rest(out.substr(at + channel.size()));
  std::string value;
  rest >> value;
  return value;
}

struct TableDrivenFile {
  const TableDrivenBoardFacts* board;
  std::string file;
};
// Test names and failure messages show the file.
inline void PrintTo(const TableDrivenFile& f, std::ostream* out) { *out << f.file; }

class TableDrivenCore : public ::testing::TestWithParam<TableDrivenFile> {
 protected:
  const TableDrivenBoardFacts& Board() const { return *GetParam().board; }
  const std::string& File() const { return GetParam().file; }
};

inline ::testing::internal::ParamGenerator<TableDrivenFile> TableDrivenFilesOf(const TableDrivenBoardFacts& board) {
  std::vector<TableDrivenFile> files;
  for (const std::string& file : board.files) files.push_back({&board, file});
  return ::testing::ValuesIn(files);
}

inline std::string TableDrivenFileName(const ::testing::TestParamInfo<TableDrivenFile>& info) {
  std::string name = info.param.file;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

}  // namespace varntest
