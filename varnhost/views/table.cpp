/*
 * Prints a header, a rule of dashes and the rows, each column padded to its widest cell by display
 * width rather than byte count.
 */
#include "varnhost/views/table.h"

#include <algorithm>

#include "varnhost/core/textcodec.h"

namespace varnhost {

void TextTable::Print(std::ostream& out) const {
  std::vector<int> widths(header.size(), 0);
  auto measure = [&](const std::vector<std::string>& row) {
    // Cells beyond the header's column count are not measured.
    for (size_t c = 0; c < row.size() && c < widths.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  };
  measure(header);
  for (const auto& row : rows) measure(row);
  auto line = [&](const std::vector<std::string>& row) {
    std::string text;
    for (size_t c = 0; c < row.size(); ++c) {
      text += row[c];
      // Padding is the column width less the cell's own width plus two spaces, so a width of 7 and
      // "abc" gives six spaces; the last cell is not padded.
      if (c + 1 < row.size()) text += std::string(size_t(widths[c] - DisplayWidth(row[c]) + 2), ' ');
    }
    out << "  " << text << "\n";
  };
  line(header);
  std::vector<std::string> rule;
  // Each rule cell is as many dashes as its column is wide.
  for (int w : widths) rule.push_back(std::string(size_t(w), '-'));
  line(rule);
  for (const auto& row : rows) line(row);
}

}  // namespace varnhost
