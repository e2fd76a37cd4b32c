/*
 * Turns the driver's channel table into rows with units, names channel kinds, formats channel
 * values as text that reads back unchanged, and parses a user's VARN_WRITE(index=value) command.
 * ChannelRows pairs each name with the kind at the same index and asks UnitOf for its unit, which
 * drops the digits from the name and matches what is left by prefix against the board's unit
 * table. The value formatter and the command parser stand alone and share no state with the rows.
 * The parser checks the whole shape of the text before it converts anything, so every malformed
 * text fails with the same one-line message.
 */
#include "varnhost/core/channels.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "framework/device.h"

namespace varnhost {
namespace {

bool IsDigital(int kind) { return kind == varn::DigitalIn || kind == varn::DigitalOut; }

std::string UnitOf(const sim::BoardType* board, const std::string& channel, int kind) {
  if (IsDigital(kind)) return "bit";
  std::string name;  // the name without its numbers: "AD3输入" is an "AD输入"
  for (char c : channel)
    if (c < '0' || c > '9') name += c;
  // The first entry in the board's unit table whose start begins the digit-free name wins; with no
  // board, or no match, the unit is empty.
  if (board != nullptr)
    for (const auto& [start, unit] : board->units)
      if (name.rfind(start, 0) == 0) return unit;
  return "";
}

}  // namespace

std::vector<ChannelRow> ChannelRows(const ChannelList& channels, const sim::BoardType* board) {
  std::vector<ChannelRow> rows;
  for (size_t i = 0; i < channels.names.size(); ++i) {
    // The kinds list may be shorter than the names list; a name past its end gets kind 0, which
    // ChannelKindName shows as "kind 0".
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
    // Any kind outside the four known values is shown by its number, for example -3 gives "kind
    // -3".
    default: return "kind " + std::to_string(kind);
  }
}

std::string ChannelValueText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char text[64];
  // Whole values below 1e15 in magnitude print with no decimals: 42.0 gives "42" and -3.0 gives
  // "-3".
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", v);
    return text;
  }
  // Six decimals where they give the value back exactly, else the fewest digits that do.
  std::snprintf(text, sizeof text, "%.6f", v);
  // The loop runs only while the text fails to read back as v. For 0.1, "0.100000" reads back as
  // the same double, so it is kept. For 1e-7, "0.000000" reads as 0, so %.1g is tried and gives
  // "1e-07", which reads back. Seventeen significant digits are enough for any double, so the loop
  // ends there at the latest.
  for (int digits = 1; std::strtod(text, nullptr) != v && digits <= 17; ++digits)
    std::snprintf(text, sizeof text, "%.*g", digits, v);
  return text;
}

WriteCommand ReadWriteCommand(const std::string& text) {
  const auto bad = [&] {
    return std::invalid_argument("--write \"" + text + "\" is not of the form VARN_WRITE(index=value)");
  };
  const size_t open = text.find('('), equals = text.find('='), close = text.find(')');
  // The keyword has ten letters, so '(' must sit at index 10. The first ')' must be the last
  // character, and the first '=' must lie between the brackets.
  if (open != 10 || equals == std::string::npos || close != text.size() - 1 || equals < open || close < equals)
    throw bad();
  for (size_t k = 0; k < open; ++k)
    if (std::toupper(static_cast<unsigned char>(text[k])) != "VARN_WRITE"[k]) throw bad();
  const std::string indexText = text.substr(open + 1, equals - open - 1);
  const std::string valueText = text.substr(equals + 1, close - equals - 1);
  // Only digits are allowed, and at most nine of them, so std::stoi below always fits in an int:
  // 999999999 is below 2^31 - 1.
  if (indexText.empty() || indexText.size() > 9 || indexText.find_first_not_of("0123456789") != std::string::npos)
    throw bad();
  char* end = nullptr;
  const double value = std::strtod(valueText.c_str(), &end);
  // strtod must use up the whole value text, so "1.5x" is refused. "inf" and "nan" do parse but
  // fail the finiteness check.
  if (valueText.empty() || end != valueText.c_str() + valueText.size() || !std::isfinite(value))
    throw std::invalid_argument("--write \"" + text + "\": \"" + valueText + "\" is not a finite number");
  return {std::stoi(indexText), value};
}

}  // namespace varnhost
