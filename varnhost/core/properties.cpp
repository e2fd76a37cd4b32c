#include "varnhost/core/properties.h"

#include <cctype>
#include <cstdint>
#include <stdexcept>

namespace varnhost {
namespace {

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The whole text (blanks around it aside) as one number in the given base, sign only in decimal
// and 0x only in hexadecimal; it must fit the driver's 32-bit setting.
bool ReadsAsNumber(const std::string& text, int base) {
  size_t at = text.find_first_not_of(' ');
  size_t end = text.find_last_not_of(' ');
  if (at == std::string::npos) return false;
  ++end;
  bool negative = false;
  if (base == 10 && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  if (base == 16 && end - at > 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) at += 2;
  if (at == end) return false;
  uint64_t value = 0;
  for (; at < end; ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const int digit = std::isdigit(c) ? c - '0' : (base == 16 && std::isxdigit(c)) ? std::tolower(c) - 'a' + 10 : -1;
    if (digit < 0) return false;
    value = value * uint64_t(base) + uint64_t(digit);
    if (value > (negative ? 0x80000000ull : 0x7FFFFFFFull)) return false;
  }
  return true;
}

}  // namespace

void CheckPropertyText(const PropertyListing& property, const std::string& text) {
  if (property.kind == 1) {
    std::string list;
    for (const auto& choice : property.choices) {
      if (SameIgnoringCase(choice, text)) return;
      list += (list.empty() ? "\"" : ", \"") + choice + "\"";
    }
    throw std::invalid_argument("\"" + text + "\" is no choice of " + property.name + " (its choices: " + list + ")");
  }
  const bool hex = property.name.find("16进制") != std::string::npos;
  const bool decimal = property.name.find("十进制") != std::string::npos;
  // A typed number whose name does not say its base: the hexadecimal reading takes every decimal text too.
  if (ReadsAsNumber(text, decimal ? 10 : 16)) return;
  throw std::invalid_argument("\"" + text + "\" is not a " +
                              std::string(decimal ? "decimal "
                                          : hex   ? "hexadecimal "
                                                  : "") +
                              "number for " + property.name);
}

std::pair<std::string, std::string> SplitAssignment(const std::string& text, const char* option) {
  const auto at = text.find('=');
  if (at == std::string::npos || at == 0)
    throw std::invalid_argument(std::string(option) + ": expects NAME=VALUE, got \"" + text + "\"");
  return {text.substr(0, at), text.substr(at + 1)};
}

}  // namespace varnhost
