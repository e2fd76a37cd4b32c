// The Lumbra driver in its three shipped builds: two input ports read into 16 bits, and every
// write sending all four output bytes rebuilt from the host's values.
#include <gtest/gtest.h>

#include "support/digital_ports.h"

using namespace varntest;

namespace {

constexpr int B = 352;  // the default base address

// The four output bytes as a write sends them, port base + 0 first.
Json Sent(int b0, int b1, int b2, int b3) {
  return {Out(8, B, b0), Out(8, B + 1, b1), Out(8, B + 2, b2), Out(8, B + 3, b3)};
}

// Slots as a host may hold them: a whole number, a fraction, a negative one, NaN, beyond them 0.
Json HeldValues() {
  Json values = Values(0.0, 48);
  values[17] = 3.0;
  values[18] = 0.99;
  values[31] = -1.0;
  values[32] = "nan";
  values[40] = 1e300;
  return values;
}

const DigitalPortsFacts kFacts = {
    .name = "Lumbra",
    .word = "lumbra",
    .files = {"Lumbra.dll", "LumbraE.drv", "LumbraE_ARMV4.drv"},
    .baseName = "设备IO基地址(十进制)",
    .base = B,
    .inputs = 16,
    .outputs = 32,
    .information =
        [](const std::string&) {
          return BoardInformation{"Lumbra", 0x8F2D78AFu, "康拓Quorvane系列板卡(Lumbra)", "LumbraU.drv", "LumbraE.drv"};
        },
    .silentIndex = 15,
    .outputIndex = 16,
    .inputPorts = {0, 1},
    .pins = {{"port0", 0x81}, {"port1", 0x3C}},
    .scriptedReads = {{{"port", B + 1}, {"values", {0x02}}}},  // channel 9 from bit 1 of port base + 1
    .otherBase = 400,
    .seen = {{0x81, 0x02}, {0x81, 0x02}, {0xFF, 0xFF}},
    .writeValues = 50,
    .writes =
        {
            {"VARN_WRITE(16=1)", Sent(0x01, 0, 0, 0), {{16, 1.0}}},
            {"VARN_WRITE(47=1)", Sent(0x01, 0, 0, 0x80), {{47, 1.0}}},
            {"VARN_WRITE(20=0.7)", Sent(0x01, 0, 0, 0x80), {{20, 0.7}}},  // 0.7 truncates to 0: off
            {"VARN_WRITE(25=-2)", Sent(0x01, 0x02, 0, 0x80), {{25, -2.0}}},
            {"VARN_WRITE(16=-0.5)", Sent(0x00, 0x02, 0, 0x80), {{16, -0.5}}},
            {"VARN_WRITE(15=1)", Json::array(), {}},
            {"VARN_WRITE(48=1)", Json::array(), {}},
        },
    .rebuilds =
        {
            {HeldValues(), {"VARN_WRITE(46=1)", Sent(0x02, 0x80, 0x00, 0x41), {{46, 1.0}}}},
            // An array that ends inside the outputs: the missing slots count as off, none is added.
            {Values(1.0, 20), {"VARN_WRITE(16=0)", Sent(0x0E, 0, 0, 0), {{16, 0.0}}}},
        },
    .run = {.files = {"LumbraE.drv"},
            .args = {"--cycles", "1", "--input", "port1=255", "--write", "VARN_WRITE(16=1)", "--write",
                     "VARN_WRITE(47=1)"},
            .shows = {"outputs 0-7 0x01, 8-15 0x00, 16-23 0x00, 24-31 0x80"},
            .shown = {{"DI00", "1"}, {"DI01", "0"}, {"DI15", "1"}}},  // port0 0x81
};
const TableDrivenBoardFacts kCore = CoreFactsOf(kFacts);

}  // namespace

INSTANTIATE_TEST_SUITE_P(Lumbra, TableDrivenCore, TableDrivenFilesOf(kCore), TableDrivenFileName);
INSTANTIATE_TEST_SUITE_P(Lumbra, DigitalPortsBoard, ::testing::Values(&kFacts), DigitalPortsBoardName);
