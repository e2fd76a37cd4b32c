// Load on a running `varnhost serve`: reader clients that poll the input registers as fast as they
// are answered, and one writer that writes a holding pair now and then; for each, the requests per
// second and the latencies. Prints one JSON document. Loopback only: the address is 127.0.0.1.
//
//   serve_bench PORT CHANNELS [READERS=8] [SECONDS=10] [WRITE_CHANNEL=-1] [WRITE_EVERY_MS=200] [holding|coil]
// With VARN_BENCH_UNITS=N in the environment (a varnhost up gateway) each reader goes round the
// units 1 to N, a unit per read.
#include <modbus/modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Sorts the samples in place and takes the one at p percent of the count, with p from 0 to 100;
// with 1000 samples, p 99 gives index 990, and p 100 gives index 1000, which the min clamps to
// 999, the largest.
double Percentile(std::vector<double>& xs, double p) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  return xs[std::min(xs.size() - 1, size_t(p / 100 * double(xs.size())))];
}

// Each reader and the writer calls this for a connection of its own, so no libmodbus context is
// shared between threads; any failure to connect ends the whole program with status 2.
modbus_t* Connect(int port) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_set_response_timeout(ctx, 10, 0);
  if (ctx == nullptr || modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "serve_bench: cannot connect to 127.0.0.1:%d\n", port);
    std::exit(2);
  }
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(
        stderr,
        "usage: serve_bench PORT CHANNELS [READERS] [SECONDS] [WRITE_CHANNEL] [WRITE_EVERY_MS] [holding|coil]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]), channels = std::atoi(argv[2]);
  const int readers = argc > 3 ? std::atoi(argv[3]) : 8;
  const double seconds = argc > 4 ? std::atof(argv[4]) : 10;
  const int writeChannel = argc > 5 ? std::atoi(argv[5]) : -1;
  const int writeEveryMs = argc > 6 ? std::atoi(argv[6]) : 200;
  const bool coil = argc > 7 && std::string(argv[7]) == "coil";
  // Two registers per channel, capped at 124 to stay within Modbus's 125-register limit per read:
  // 16 channels give 32 registers, and 100 channels still give 124, which the 128-entry table in
  // each reader holds.
  const int registers = std::min(2 * channels, 124);
  const char* unitsText = std::getenv("VARN_BENCH_UNITS");
  // Zero means no unit is set per read; any set value below 1 counts as 1.
  const int units = unitsText != nullptr ? std::max(1, std::atoi(unitsText)) : 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);

  std::mutex mutex;
  std::vector<double> readLatencies, writeLatencies;
  std::atomic<long> readErrors{0}, writeErrors{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] {
      modbus_t* ctx = Connect(port);
      std::vector<double> mine;
      uint16_t table[128];
      for (int n = 0; Clock::now() < end; ++n) {
        // The units go round as 1, 2, …, N: with N = 3, reads 0 to 5 ask units 1, 2, 3, 1, 2, 3.
        if (units > 0) modbus_set_slave(ctx, 1 + n % units);
        const auto start = Clock::now();
        if (modbus_read_input_registers(ctx, 0, registers, table) != registers) ++readErrors;
        // A read that failed or came back short still adds its latency; it only raises the error
        // count.
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      modbus_close(ctx);
      modbus_free(ctx);
      // Each reader collects into its own vector and merges once at its end, so the shared lock is
      // taken once per reader, not once per read.
      std::lock_guard lock(mutex);
      readLatencies.insert(readLatencies.end(), mine.begin(), mine.end());
    });
  }
  if (writeChannel >= 0) {
    threads.emplace_back([&] {
      modbus_t* ctx = Connect(port);
      uint16_t pair[2];
      for (int i = 0; Clock::now() < end; ++i) {
        // The written value steps through i % 100 / 50, that is 0 to 1.98, packed as a float in
        // ABCD order into the two registers of the channel's holding pair at 2 × channel.
        modbus_set_float_abcd(float(i % 100) / 50.0f, pair);
        const auto start = Clock::now();
        if (coil ? modbus_write_bit(ctx, writeChannel, i % 2) != 1
                 : modbus_write_registers(ctx, 2 * writeChannel, 2, pair) != 2)
          ++writeErrors;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        {
          std::lock_guard lock(mutex);
          writeLatencies.push_back(ms);
        }
        // Writes are paced by the sleep, not by the clock, so the write rate is 1000 /
        // (WRITE_EVERY_MS + write latency) per second.
        std::this_thread::sleep_for(std::chrono::milliseconds(writeEveryMs));
      }
      modbus_close(ctx);
      modbus_free(ctx);
    });
  }
  for (auto& t : threads) t.join();
  const size_t reads = readLatencies.size(), writes = writeLatencies.size();
  // reads_per_second divides by the requested duration, not the measured one.
  std::printf(
      "{\"readers\": %d, \"seconds\": %.1f, \"registers_per_read\": %d, \"reads\": %zu, \"read_errors\": %ld, "
      "\"reads_per_second\": %.0f, \"read_p50_ms\": %.3f, \"read_p99_ms\": %.3f, \"read_max_ms\": %.3f, "
      "\"writes\": %zu, \"write_errors\": %ld, \"write_p50_ms\": %.1f, \"write_p99_ms\": %.1f, \"write_max_ms\": "
      "%.1f}\n",
      readers, seconds, registers, reads, readErrors.load(), double(reads) / seconds, Percentile(readLatencies, 50),
      Percentile(readLatencies, 99), Percentile(readLatencies, 100), writes, writeErrors.load(),
      Percentile(writeLatencies, 50), Percentile(writeLatencies, 99), Percentile(writeLatencies, 100));
  // Any failed read or write makes the exit status 1, even though the figures are still printed.
  return readErrors > 0 || writeErrors > 0 ? 1 : 0;
}
