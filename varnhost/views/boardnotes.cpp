#include "varnhost/views/boardnotes.h"

namespace varnhost {
namespace {

struct Note {
  const char* board;
  const char* property;
  const char* choice;
  const char* note;
};

constexpr const char* kGainUnused = "no gain is applied: stored only, no routine reads it";
constexpr const char* kNoConverter = "no effect: the board has no A/D inputs; stored only, no routine reads it";

const Note kNotes[] = {
    // Tavrel's D/A maps (v - low) / (5 - low) x 4096 with low -5 V for code 0 and 0 V for code 1.
    {"tavrel", "DA输出范围", "0 - 0 ～ 5V", "gives -5 to +5 V (codes 0 to 4096 over -5..5 V)"},
    {"tavrel", "DA输出范围", "1 - ±5V", "gives 0 to 5 V (codes 0 to 4096 over 0..5 V)"},
    {"tavrel", "输入放大增益", "0 - 1", kGainUnused},
    {"tavrel", "输入放大增益", "1 - 2", kGainUnused},
    {"tavrel", "输入放大增益", "2 - 4", kGainUnused},
    {"tavrel", "输入放大增益", "3 - 8", kGainUnused},
    {"tavrel", "输入放大增益", "4 - 16", kGainUnused},
    // Wexlor and Ulvest scale over ±5 V / 2^code and write nothing about the range to the board.
    {"wexlor", "输入量程", "1 - ±10V", "scales ±2.5 V (nothing is written to the board)"},
    {"wexlor", "输入量程", "2 - 0 ～ 10V", "scales ±1.25 V (nothing is written to the board)"},
    {"ulvest", "输入量程", "1 - ±10V", "scales ±2.5 V (nothing is written to the board)"},
    {"ulvest", "输入量程", "2 - 0 ～ 10V", "scales ±1.25 V (nothing is written to the board)"},
    // Rindavo: JP7 and a 2-bit range code set the span, so two requests are not reachable.
    {"rindavo", "JP5跳线方式选择", "0 - ±10V", "±5 V while JP7 is at 5 V (range code 0)"},
    {"rindavo", "JP5跳线方式选择", "4 - ±0.625V", "±1.25 V while JP7 is at 10 V (range code 3)"},
    // Orbisk takes all 16 bits of the result but scales them as 12-bit codes.
    {"orbisk", "输入12位与16位选择", "1 - 16位输入",
     "16-bit codes scaled as 12-bit ones: values up to 16 times the volts"},
    // Stavik has counters, frequency outputs and digital lines but no A/D converter to reduce.
    {"stavik", "AD前处理方式", "0 - 平均值处理", kNoConverter},
    {"stavik", "AD前处理方式", "1 - 最大最小值处理", kNoConverter},
};

const BuildNames kBuildNames[] = {{"JP5跳线方式选择", "AD输入量程"}};
const char* const kBuildNameBoards[] = {"rindavo"};

// The configuration build's name of the property, as the notes are kept.
std::string ConfigurationName(const std::string& board, const std::string& property) {
  const BuildNames* names = PropertyBuildNames(board, property);
  return names != nullptr ? names->configuration : property;
}

}  // namespace

const BuildNames* PropertyBuildNames(const std::string& board, const std::string& property) {
  for (size_t i = 0; i < sizeof kBuildNames / sizeof kBuildNames[0]; ++i)
    if (board == kBuildNameBoards[i] &&
        (property == kBuildNames[i].configuration || property == kBuildNames[i].runtime))
      return &kBuildNames[i];
  return nullptr;
}

std::string ChoiceNote(const std::string& board, const std::string& property, const std::string& choice) {
  const std::string name = ConfigurationName(board, property);
  for (const Note& n : kNotes)
    if (board == n.board && name == n.property && choice == n.choice) return n.note;
  return "";
}

}  // namespace varnhost
