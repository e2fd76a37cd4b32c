#include "varnhost/core/channels.h"

#include <cmath>
#include <cstdio>

#include "framework/device.h"

namespace varnhost {
namespace {

bool IsDigital(int kind) { return kind == varn::DigitalIn || kind == varn::DigitalOut; }

std::string UnitOf(const sim::BoardType* board, const std::string& channel, int kind) {
  if (IsDigital(kind)) return "bit";
  std::string name;  // the name without its numbers: "AD3输入" is an "AD输入"
  for (char c : channel)
    if (c < '0' || c > '9') name += c;
  if (board != nullptr)
    for (const auto& [start, unit] : board->units)
      if (name.rfind(start, 0) == 0) return unit;
  return "";
}

}  // namespace

std::vector<ChannelRow> ChannelRows(const ChannelList& channels, const sim::BoardType* board) {
  std::vector<ChannelRow> rows;
  for (size_t i = 0; i < channels.names.size(); ++i) {
    const int kind = i < channels.kinds.size() ? channels.kinds[i] : 0;
    rows.push_back({channels.names[i], kind, UnitOf(board, channels.names[i], kind)});
  }
  return rows;
}

std::string ChannelKindName(int kind) {
  switch (kind) {
    case varn::DigitalIn: return "digital in";
    case varn::DigitalOut: return "digital out";
    case varn::NumericIn: return "numeric in";
    case varn::NumericOut: return "numeric out";
    default: return "kind " + std::to_string(kind);
  }
}

std::string ChannelValueText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char text[32];
  if (v == std::floor(v) && std::fabs(v) < 1e15)
    std::snprintf(text, sizeof text, "%.0f", v);
  else
    std::snprintf(text, sizeof text, "%.6f", v);
  return text;
}

}  // namespace varnhost
