// The board list as the build generated it: every shipped file name with its board.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace varntest {

struct ListedFile {
  std::string file;   // "Brevotta.dll"
  std::string board;  // "Tulmar"
};

inline const std::vector<ListedFile>& ListedFiles() {
  static const std::vector<ListedFile> files = {
#define VARN_BOARD_FILE(file, board, ports) {file, board},
#include "varn/board_files.inc"
#undef VARN_BOARD_FILE
  };
  return files;
}

// The listed file names that end in suffix (".dll": every board's configuration build), sorted.
inline std::vector<std::string> ListedFilesEndingIn(const std::string& suffix) {
  std::vector<std::string> names;
  for (const ListedFile& f : ListedFiles())
    if (f.file.size() >= suffix.size() && f.file.compare(f.file.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(f.file);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace varntest
