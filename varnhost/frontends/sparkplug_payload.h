// Sparkplug B payloads as plain values, and their bytes on the wire (protobuf, through the schema
// in sparkplug_b.proto compiled with protobuf-c).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnhost::sparkplug {

// The data types a metric or property says it holds (the numbers of the payload's datatype field).
enum DataType : uint32_t {
  kInt32 = 3,
  kInt64 = 4,
  kUInt32 = 7,
  kUInt64 = 8,
  kFloat = 9,
  kDouble = 10,
  kBoolean = 11,
  kString = 12,
};

// One value as it travels: which of the payload's value fields holds it.
struct Value {
  enum class Field { None, Int, Long, Float, Double, Boolean, String } field = Field::None;
  uint64_t integer = 0;  // Int (32 bits) and Long
  double number = 0;     // Float and Double
  bool boolean = false;
  std::string text;

  static Value Long(uint64_t v) { return Value{Field::Long, v, 0, false, {}}; }
  static Value Int(uint32_t v) { return Value{Field::Int, v, 0, false, {}}; }
  static Value Double(double v) { return Value{Field::Double, 0, v, false, {}}; }
  static Value Boolean(bool v) { return Value{Field::Boolean, 0, 0, v, {}}; }
  static Value String(std::string v) { return Value{Field::String, 0, 0, false, std::move(v)}; }
  // The value as a number (a Boolean as 0 or 1); nothing for a string or no value.
  std::optional<double> AsNumber() const;
};

struct Property {
  std::string key;
  uint32_t type = 0;
  Value value;
};

struct Metric {
  std::optional<std::string> name;
  std::optional<uint64_t> alias, timestamp;
  std::optional<uint32_t> datatype;
  bool historical = false, isNull = false;
  std::vector<Property> properties;
  Value value;
};

struct Payload {
  std::optional<uint64_t> timestamp, seq;
  std::vector<Metric> metrics;
};

std::vector<uint8_t> Encode(const Payload& payload);
// Nothing when the bytes are no payload.
std::optional<Payload> Decode(const uint8_t* data, size_t size);
inline std::optional<Payload> Decode(const std::vector<uint8_t>& bytes) { return Decode(bytes.data(), bytes.size()); }

}  // namespace varnhost::sparkplug
