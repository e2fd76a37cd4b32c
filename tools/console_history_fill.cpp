// A day (or any span) of passes of one device written into a project's history, ending now: what
// the console's benchmark draws. Not shipped, not a test.
//
//   console_history_fill DIR DEVICE CHANNELS SPAN_MS PERIOD_MS
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "varnhost/runtime/history.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: console_history_fill DIR DEVICE CHANNELS SPAN_MS PERIOD_MS\n");
    return 2;
  }
  const std::string dir = argv[1], device = argv[2];
  const size_t channels = std::stoul(argv[3]);
  const int64_t span = std::stoll(argv[4]), period = std::stoll(argv[5]);
  if (channels == 0 || span <= 0 || period <= 0) {
    std::fprintf(stderr, "console_history_fill: CHANNELS, SPAN_MS and PERIOD_MS are positive\n");
    return 2;
  }
  using namespace std::chrono;
  const auto end = system_clock::now();
  varnhost::runtime::History history(dir + "/history.sqlite", 7);
  std::vector<double> values(channels);
  uint64_t pass = 0;
  for (int64_t t = -span; t <= 0; t += period) {
    for (size_t c = 0; c < channels; ++c) values[c] = std::sin(double(t) / 3.6e6 * 6.283 + double(c)) * 2.5;
    history.OnPass(device, ++pass, end + milliseconds(t), values);
    if (pass % 10000 == 0) history.Flush();
  }
  history.Flush();
  std::printf("%llu passes of %s written\n", static_cast<unsigned long long>(pass), device.c_str());
  return 0;
}
