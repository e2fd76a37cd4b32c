// A table for a terminal: a header, a rule under it, and columns lined up by display width (a
// Chinese character takes two columns).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace varnhost {

struct TextTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;

  void Print(std::ostream& out) const;
};

}  // namespace varnhost
