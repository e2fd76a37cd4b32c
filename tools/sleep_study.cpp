// How exactly this machine keeps a sleep of N ms: the relative form the drivers use (nanosleep with
// the time left), the absolute-deadline form (clock_nanosleep to a monotonic deadline), each with the
// thread's default timer slack and with a slack of 1 ns. Prints one JSON document: for each form
// and length the overshoot in microseconds (min, median, 99th percentile, max) and the count of
// sleeps that came back early (must be 0).
//
//   sleep_study [--samples N]
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int64_t Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

timespec Span(int64_t ns) { return timespec{time_t(ns / 1000000000), long(ns % 1000000000)}; }

void Relative(int64_t ns) {
  timespec left = Span(ns);
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

void Absolute(int64_t ns) {
  const timespec deadline = Span(Now() + ns);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

struct Form {
  const char* name;
  void (*sleep)(int64_t);
  unsigned long slackNs;  // 0: the thread's default
};

}  // namespace

int main(int argc, char** argv) {
  int samples = 200;
  if (argc == 3 && std::strcmp(argv[1], "--samples") == 0) samples = std::max(1, std::atoi(argv[2]));
  const unsigned long defaultSlack = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
  const Form forms[] = {{"relative", Relative, 0},
                        {"absolute", Absolute, 0},
                        {"relative, slack 1 ns", Relative, 1},
                        {"absolute, slack 1 ns", Absolute, 1}};
  const int lengthsMs[] = {1, 10, 20};
  std::printf("{\"default_slack_ns\": %lu, \"samples\": %d, \"forms\": [", defaultSlack, samples);
  bool first = true;
  for (const int ms : lengthsMs) {
    // Interleaved, so every form meets the same load at the same moments.
    std::vector<std::vector<double>> overshoot(std::size(forms));
    std::vector<int> early(std::size(forms), 0);
    const int n = std::max(1, samples * 10 / (ms + 9));
    for (int i = 0; i < n; ++i) {
      for (size_t f = 0; f < std::size(forms); ++f) {
        prctl(PR_SET_TIMERSLACK, forms[f].slackNs == 0 ? defaultSlack : forms[f].slackNs, 0, 0, 0);
        const int64_t start = Now();
        forms[f].sleep(int64_t(ms) * 1000000);
        const int64_t took = Now() - start;
        early[f] += took < int64_t(ms) * 1000000;
        overshoot[f].push_back(double(took - int64_t(ms) * 1000000) / 1000.0);
      }
    }
    prctl(PR_SET_TIMERSLACK, defaultSlack, 0, 0, 0);
    for (size_t f = 0; f < std::size(forms); ++f) {
      auto& xs = overshoot[f];
      std::sort(xs.begin(), xs.end());
      const auto at = [&](double q) { return xs[std::min(xs.size() - 1, size_t(q * double(xs.size())))]; };
      std::printf(
          "%s\n  {\"form\": \"%s\", \"ms\": %d, \"n\": %zu, \"early\": %d, \"overshoot_us\": {\"min\": %.1f, "
          "\"median\": %.1f, \"p99\": %.1f, \"max\": %.1f}}",
          first ? "" : ",", forms[f].name, ms, xs.size(), early[f], xs.front(), at(0.5), at(0.99), xs.back());
      first = false;
    }
  }
  std::printf("\n]}\n");
  return 0;
}
