#include "varnhost/views/liveview.h"

#include <algorithm>
#include <cstdio>

#include "varnhost/core/textcodec.h"

namespace varnhost {

std::vector<std::string> LiveTableLines(const CycleHead& head, const std::vector<ChannelRow>& channels,
                                        const std::vector<double>& values) {
  char title[200];
  std::snprintf(title, sizeof title, "cycle %d of %d   t = %.3f s   %d port reads, %llu ms of waits", head.cycle,
                head.cycles, head.seconds, head.reads, head.waitedMs);
  std::vector<std::vector<std::string>> rows = {{"#", "channel", "kind", "value", "unit"}};
  for (size_t i = 0; i < channels.size(); ++i)
    rows.push_back({std::to_string(i), channels[i].name, ChannelKindName(channels[i].kind),
                    ChannelValueText(i < values.size() ? values[i] : 0.0), channels[i].unit});
  std::vector<int> widths(5, 0);
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  std::vector<std::string> lines = {title};
  for (const auto& row : rows) {
    std::string line = " ";
    for (size_t c = 0; c < row.size(); ++c) {
      const std::string pad(size_t(widths[c] - DisplayWidth(row[c])), ' ');
      // Numbers to the right, words to the left.
      line += " " + (c == 0 || c == 3 ? pad + row[c] : row[c] + (c + 1 < row.size() ? pad : "")) + " ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

void LiveView::Draw(std::vector<std::string> lines, size_t rows) {
  if (rows >= 3 && lines.size() > rows - 1) {
    const size_t hidden = lines.size() - (rows - 2);
    lines.resize(rows - 2);
    lines.push_back("  ... " + std::to_string(hidden) + " more lines below (a taller terminal shows them)");
  }
  if (drawn_ > 0) out_ << "\x1b[" << drawn_ << "A\r";
  out_ << "\x1b[J";
  for (const auto& line : lines) out_ << line << "\n";
  out_.flush();
  drawn_ = lines.size();
}

}  // namespace varnhost
