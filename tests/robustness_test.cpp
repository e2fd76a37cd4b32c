// What the drivers do with input a host should never send, through the shipped files: settings
// bytes outside every choice, and the like. Nothing of it may reach the host as a value it cannot use.
#include <gtest/gtest.h>

#include <cmath>

#include "support/varnhost_runner.h"

using namespace varntest;

// A stored range or gain code outside its choices can make a board's formula give NaN or an
// infinity; the host may turn a channel value into an integer, so such a channel keeps its value.
TEST(Robustness, APassNeverStoresANonFiniteValue) {
  struct Case {
    std::string file;
    std::vector<int32_t> stored;
    int channels, firstAnalog;
  };
  const Case cases[] = {
      // Wexlor: reduceMode, base, gainCode -2000 (a gain of 2^-2000, which is 0), rangeCode, ...
      {"WexlorE.drv", {0, 0x200, -2000, 0, 0, 0, 0, 0, 2}, 43, 27},
      // Ulvest: reduceMode, base, gainCode -2000, ...
      {"UlvestE.drv", {0, 0x200, -2000, 0, 0, 0, 0, 0, 0, 2}, 16, 0},
      // Rindavo: base, repeat, reduce, input mode, range -2000 (a full scale of 10 * 2^2000), JP7 10 V
      {"RindavoE.drv", {768, 2, 0, 0, -2000, 1, 0}, 52, 36},
  };
  for (const Case& c : cases) {
    for (const std::string& file : {c.file, c.file.substr(0, c.file.size() - 5) + ".dll"}) {
      const HostRun run = Drive(Script(file, {HostCall("SvrInitDevSet"), HostCall("SvrCollectDevData")},
                                       {{"archive", WordsHex(c.stored)}, {"values", Values(-7, c.channels)}}));
      const Json& values = run.Call(1)["values"];
      for (int i = c.firstAnalog; i < c.channels; ++i) {
        ASSERT_TRUE(values[size_t(i)].is_number()) << file << " channel " << i << ": " << values[size_t(i)];
        EXPECT_EQ(values[size_t(i)], -7.0) << file << " channel " << i << " keeps its value";
      }
    }
  }
}
