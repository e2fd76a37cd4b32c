// The shipped driver files of the board list, each with its board's word and the ports its register
// map spans, generated from the one board list.
#pragma once

#include <cstdint>

namespace varnhost {

struct BoardFile {
  const char* file;
  const char* board;
  uint32_t ports;
};
inline constexpr BoardFile kBoardFiles[] = {
#define VARN_BOARD_FILE(file, board, ports) {file, board, ports},
#include "varn/board_files.inc"
#undef VARN_BOARD_FILE
};

}  // namespace varnhost
