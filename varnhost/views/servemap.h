// The Modbus register map of a board, one rule for every board, from its channel table: the
// channel index is the address in every table.
//   coils and discrete inputs: every channel as a bit (1 when the value's magnitude is at least 1);
//   input and holding registers: every channel as an IEEE 754 single in two registers at 2 x index,
//   the high word first.
// Writes reach output channels only (and the inputs a driver takes writes for, served as outputs): a
// coil of a digital output, a register pair of a numeric one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "varnhost/core/modbus.h"

namespace varnhost {

// The bits and registers of one set of channel values.
struct RegisterImage {
  std::vector<uint8_t> bits;        // one per channel
  std::vector<uint16_t> registers;  // two per channel
};
RegisterImage EncodeChannels(const std::vector<double>& values, size_t channels);
bool ChannelBit(double value);

// What a write to a numeric output may carry: the span its board's converter gives, where known.
struct OutputRange {
  bool known = false;
  double low = 0, high = 0;
  bool topIncluded = true;
  std::string unit;
  bool Accepts(double value) const;  // a finite value, inside the span when it is known
  std::string Text() const;          // "-5 to below 5 V", "0 to 10 V", "any finite value"
};
// A range per channel (known for numeric outputs only): from the board named, else from the board
// whose driver file this is.
std::vector<OutputRange> OutputRanges(const std::string& board, const std::string& driverPath,
                                      const std::vector<std::string>& names, const std::vector<int>& kinds);
std::vector<uint8_t> EncodeOutputRanges(const std::vector<OutputRange>& ranges);
std::vector<OutputRange> DecodeOutputRanges(const std::vector<uint8_t>& bytes, size_t channels);

// One channel write that a request asks for.
struct ChannelWrite {
  uint32_t channel;
  double value;
};

// What to do with a request: not a write (answer it from the register image), refuse it with an
// exception code, or carry out the writes in order and then acknowledge it.
struct WriteDecision {
  enum class Kind { NotAWrite, Refuse, Write } kind = Kind::NotAWrite;
  int exception = 0;
  std::vector<ChannelWrite> writes;
};

// pdu: the function code and what follows it, as received. A value outside its output's range
// (ranges may be shorter than kinds: unknown beyond) is refused with exception 03.
WriteDecision DecideWrite(const uint8_t* pdu, size_t length, const std::vector<int>& kinds,
                          const std::vector<OutputRange>& ranges, bool readOnly);

// What a Modbus write to a channel of this kind does: a coil write (digital outputs), a holding
// register pair (numeric outputs), or nothing but exception 02.
const char* ModbusWriteOf(int kind);

// The kind a channel is served as: an input channel that the driver takes a write for (a D/A output
// its channel table lists as a numeric input) is served as the output it is.
int ServedKind(int kind, bool takesWrite);

// The rule of the map in one sentence, for the board sheets and --print-map.
extern const char* const kModbusMapRule;

// The map as a person reads it: one line per channel with its addresses, what a write does and
// what it may carry; takesWrite marks the input channels that are served as outputs.
void PrintRegisterMap(const std::vector<std::string>& names, const std::vector<int>& kinds,
                      const std::vector<OutputRange>& ranges, std::ostream& out,
                      const std::vector<bool>& takesWrite = {});

// The same map as one JSON document: the rule, then per channel its addresses, kind, what a write
// does and the range a numeric output takes (null where none is known or it takes no number).
nlohmann::json RegisterMapJson(const std::string& driver, const std::vector<std::string>& names,
                               const std::vector<int>& kinds, const std::vector<OutputRange>& ranges,
                               const std::vector<bool>& takesWrite = {});

}  // namespace varnhost
