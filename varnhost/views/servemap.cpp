/*
 * Serves the driver's channels over Modbus: each channel index is a coil and a discrete input, and
 * each also takes two registers holding an IEEE 754 single, high word first. EncodeChannels builds
 * the register image from the channel values. DecideWrite turns a write request into channel
 * writes or a Modbus exception, using each channel's kind and the output range found for it.
 * OutputRanges gets those ranges from the simulated board type's output spans, matched by channel
 * name prefix. EncodeOutputRanges and DecodeOutputRanges carry the ranges as bytes, and
 * PrintRegisterMap and RegisterMapJson describe the same map as text and as JSON.
 */
#include "varnhost/views/servemap.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "framework/device.h"
#include "varnhost/core/channels.h"
#include "varnhost/core/hardware.h"
#include "varnhost/sim/board.h"

namespace varnhost {
namespace {

// A refusal carries only the exception code and no writes.
WriteDecision Refuse(int exception) { return {WriteDecision::Kind::Refuse, exception, {}}; }

// An index past the kinds list counts as no match, so a write beyond the channels is refused as an
// address error.
bool IsKind(const std::vector<int>& kinds, size_t channel, int kind) {
  return channel < kinds.size() && kinds[channel] == kind;
}

// A single from two registers, the high word first.
double RegisterFloat(const uint8_t* bytes) {
  // Bytes in register order, high word first: 3F 80 00 00 gives 1.0.
  const uint32_t bits = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return double(f);
}

// A bound as people write it: whole numbers plainly, others to eight digits.
std::string Bound(double v) {
  char text[32];
  // Whole numbers below 1e15 print with no fraction (4096, -5); others use up to eight significant
  // digits (0.625, 1e+20).
  std::snprintf(text, sizeof text, v == std::trunc(v) && std::fabs(v) < 1e15 ? "%.0f" : "%.8g", v);
  return text;
}

}  // namespace

bool OutputRange::Accepts(double value) const {
  if (!std::isfinite(value)) return false;
  // A non-finite value is refused even when no range is known; with an open top, a range of 0 to
  // below 5 accepts 4.999 but not 5.
  return !known || (value >= low && (topIncluded ? value <= high : value < high));
}

std::string OutputRange::Text() const {
  if (!known) return "any finite value";
  return Bound(low) + (topIncluded ? " to " : " to below ") + Bound(high) + (unit.empty() ? "" : " " + unit);
}

std::vector<OutputRange> OutputRanges(const std::string& board, const std::string& driverPath,
                                      const std::vector<std::string>& names, const std::vector<int>& kinds) {
  std::string word = board;
  // Without a board name, the name is taken from the driver file's board span, lowercased.
  if (word.empty())
    if (const auto span = BoardSpanOfFile(driverPath))
      for (char c : span->board) word += char(std::tolower(static_cast<unsigned char>(c)));  // "Tavrel": "tavrel"
  const sim::BoardType* type = word.empty() ? nullptr : sim::FindBoardType(word);
  std::vector<OutputRange> ranges(names.size());
  // Only numeric output channels get a range, and the first span whose start text begins the
  // channel's name wins; an unknown board leaves every range unknown.
  for (size_t i = 0; i < names.size() && i < kinds.size() && type != nullptr; ++i) {
    if (kinds[i] != varn::NumericOut) continue;
    for (const sim::OutputSpan& span : type->outputs)
      if (names[i].rfind(span.start, 0) == 0) {
        ranges[i] = {true, span.low, span.high, span.topIncluded, span.unit};
        break;
      }
  }
  return ranges;
}

// Per channel: a flag byte (1: known, 2: top included), then the low and high bounds as doubles.
std::vector<uint8_t> EncodeOutputRanges(const std::vector<OutputRange>& ranges) {
  std::vector<uint8_t> bytes;
  for (const OutputRange& r : ranges) {
    bytes.push_back(uint8_t((r.known ? 1 : 0) | (r.topIncluded ? 2 : 0)));
    const double bounds[2] = {r.low, r.high};
    const auto* b = reinterpret_cast<const uint8_t*>(bounds);
    // The doubles are copied in this machine's byte order: 1 flag byte and 16 bytes of bounds, 17
    // per channel, which DecodeOutputRanges reads back at the same offsets.
    bytes.insert(bytes.end(), b, b + sizeof bounds);
  }
  return bytes;
}

std::vector<OutputRange> DecodeOutputRanges(const std::vector<uint8_t>& bytes, size_t channels) {
  std::vector<OutputRange> ranges(channels);
  if (bytes.size() != channels * 17) return ranges;  // not from this build: none known
  for (size_t i = 0; i < channels; ++i) {
    const uint8_t* at = bytes.data() + 17 * i;
    ranges[i].known = (at[0] & 1) != 0;
    ranges[i].topIncluded = (at[0] & 2) != 0;
    std::memcpy(&ranges[i].low, at + 1, 8);
    std::memcpy(&ranges[i].high, at + 9, 8);
  }
  return ranges;
}

// Any magnitude of 1 or more is on, so -1 sets the bit while 0.5 does not.
bool ChannelBit(double value) { return std::fabs(value) >= 1.0; }  // NaN compares false: 0

RegisterImage EncodeChannels(const std::vector<double>& values, size_t channels) {
  RegisterImage image;
  image.bits.resize(channels);
  image.registers.resize(channels * 2);
  for (size_t i = 0; i < channels; ++i) {
    // Channels beyond the values given read as 0: bit clear and registers 0.
    const double v = i < values.size() ? values[i] : 0.0;
    image.bits[i] = ChannelBit(v) ? 1 : 0;
    const float f = float(v);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    // Register 2i holds the float's high 16 bits and 2i+1 its low 16 bits, matching RegisterFloat.
    image.registers[2 * i] = uint16_t(bits >> 16);
    image.registers[2 * i + 1] = uint16_t(bits & 0xFFFF);
  }
  return image;
}

WriteDecision DecideWrite(const uint8_t* pdu, size_t length, const std::vector<int>& kinds,
                          const std::vector<OutputRange>& ranges, bool readOnly) {
  // Reads and other functions get an empty decision, leaving them to be answered elsewhere.
  if (length < 1) return {};
  const uint8_t function = pdu[0];
  switch (function) {
    case kWriteCoil:
    case kWriteRegister:
    case kWriteCoils:
    case kWriteRegisters:
    case kMaskWriteRegister:
    case kReadWriteRegisters: break;
    default: return {};
  }
  if (readOnly) return Refuse(kIllegalFunction);
  // Every write form needs the function byte, a two-byte address and a two-byte value or count.
  if (length < 5) return Refuse(kIllegalDataValue);
  const uint16_t address = ModbusWord(pdu + 1);
  WriteDecision decision{WriteDecision::Kind::Write, 0, {}};
  switch (function) {
    case kWriteCoil: {
      const uint16_t value = ModbusWord(pdu + 3);
      // Only the two values Modbus allows for a single coil, on and off, are taken.
      if (value != 0xFF00 && value != 0x0000) return Refuse(kIllegalDataValue);
      if (!IsKind(kinds, address, varn::DigitalOut)) return Refuse(kIllegalDataAddress);
      decision.writes.push_back({address, value == 0xFF00 ? 1.0 : 0.0});
      return decision;
    }
    case kWriteCoils: {
      const uint16_t count = ModbusWord(pdu + 3);
      // The byte count must equal the coils rounded up to bytes (10 coils: 2 bytes) and the data
      // must all be present; 0x7B0 is 1968 coils.
      if (length < 6 || count < 1 || count > 0x7B0 || pdu[5] != (count + 7) / 8 || length < 6u + pdu[5])
        return Refuse(kIllegalDataValue);
      for (uint32_t k = 0; k < count; ++k) {
        if (!IsKind(kinds, address + k, varn::DigitalOut)) return Refuse(kIllegalDataAddress);
        // Coil k is bit k % 8 of data byte k / 8, least significant first: coil 9 of a request is
        // bit 1 of its second data byte.
        decision.writes.push_back({address + k, (pdu[6 + k / 8] >> (k % 8)) & 1 ? 1.0 : 0.0});
      }
      return decision;
    }
    case kWriteRegisters: {
      const uint16_t count = ModbusWord(pdu + 3);
      // 0x7B is 123 registers; each carries two data bytes.
      if (length < 6 || count < 1 || count > 0x7B || pdu[5] != count * 2 || length < 6u + pdu[5])
        return Refuse(kIllegalDataValue);
      // Registers must come in whole channel pairs: address 4 with count 4 writes channels 2 and
      // 3.
      if (address % 2 != 0 || count % 2 != 0) return Refuse(kIllegalDataAddress);
      for (uint32_t k = 0; k < count / 2u; ++k) {
        const uint32_t channel = address / 2u + k;
        if (!IsKind(kinds, channel, varn::NumericOut)) return Refuse(kIllegalDataAddress);
        const double value = RegisterFloat(pdu + 6 + 4 * k);
        // A driver ignores a value that is not a number, and a converter cannot give one beyond its
        // span: the client hears so instead of an acknowledgement.
        if (!(channel < ranges.size() ? ranges[channel] : OutputRange{}).Accepts(value))
          return Refuse(kIllegalDataValue);
        decision.writes.push_back({channel, value});
      }
      return decision;
    }
    default: return Refuse(kIllegalDataAddress);  // half a single, or a register write of another form
  }
}

const char* const kModbusMapRule =
    "coil and discrete input = channel index; input and holding registers = 2 x index (IEEE 754 single, high "
    "word first)";

const char* ModbusWriteOf(int kind) {
  return kind == varn::DigitalOut   ? "coil (05, 0F)"
         : kind == varn::NumericOut ? "holding pair (10)"
                                    : "- (exception 02)";
}

// A channel that takes writes is served as its output kind, so the map shows coil or holding
// writes for an input it may set.
int ServedKind(int kind, bool takesWrite) {
  if (!takesWrite) return kind;
  return kind == varn::DigitalIn ? varn::DigitalOut : kind == varn::NumericIn ? varn::NumericOut : kind;
}

void PrintRegisterMap(const std::vector<std::string>& names, const std::vector<int>& kinds,
                      const std::vector<OutputRange>& ranges, std::ostream& out, const std::vector<bool>& takesWrite) {
  out << "Modbus map: " << names.size() << " channels; " << kModbusMapRule << "\n";
  out << "  index  coil/input  registers  kind         write                       range                     "
         "channel\n";
  for (size_t i = 0; i < names.size(); ++i) {
    const int kind = i < kinds.size() ? kinds[i] : 0;
    const int served = ServedKind(kind, i < takesWrite.size() && takesWrite[i]);
    // Only channels served as numeric outputs show a range; others show "-".
    const std::string range = served != varn::NumericOut ? "-" : (i < ranges.size() ? ranges[i] : OutputRange{}).Text();
    char line[200];
    std::snprintf(line, sizeof line, "  %5zu  %10zu  %5zu-%-5zu %-12s %-27s %-25s ", i, i, 2 * i, 2 * i + 1,
                  ChannelKindName(kind).c_str(), ModbusWriteOf(served), range.c_str());
    // The name follows the fixed-width columns outside the 200-byte buffer, so a long name is
    // never cut.
    out << line << names[i] << "\n";
  }
}

nlohmann::json RegisterMapJson(const std::string& driver, const std::vector<std::string>& names,
                               const std::vector<int>& kinds, const std::vector<OutputRange>& ranges,
                               const std::vector<bool>& takesWrite) {
  using Json = nlohmann::json;
  Json channels = Json::array();
  for (size_t i = 0; i < names.size(); ++i) {
    const int kind = i < kinds.size() ? kinds[i] : 0;
    const int served = ServedKind(kind, i < takesWrite.size() && takesWrite[i]);
    const OutputRange range = i < ranges.size() ? ranges[i] : OutputRange{};
    // Stays null for channels not served as numeric outputs, so their "range" member is null.
    Json takes;  // what a holding write may carry
    if (served == varn::NumericOut)
      takes = range.known ? Json{{"low", range.low},
                                 {"high", range.high},
                                 {"high_included", range.topIncluded},
                                 {"unit", range.unit},
                                 {"text", range.Text()}}
                          : Json{{"text", range.Text()}};
    channels.push_back({{"index", i},
                        {"name", names[i]},
                        {"kind", ChannelKindName(kind)},
                        {"served_as", ChannelKindName(served)},
                        {"coil", i},
                        {"discrete_input", i},
                        {"registers", {2 * i, 2 * i + 1}},
                        {"write", ModbusWriteOf(served)},
                        {"range", takes}});
  }
  return {{"driver", driver}, {"rule", kModbusMapRule}, {"channels", channels}};
}

}  // namespace varnhost
