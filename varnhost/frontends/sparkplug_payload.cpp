/*
 * Converts between the plain Payload, Metric, Property and Value structs and Sparkplug B protobuf
 * bytes, using the C structs that protobuf-c generates. Encode builds a tree of C messages whose
 * strings, metrics, property sets and pointer arrays all live in a local Arena until pack has
 * copied them into the byte vector. Decode unpacks with protobuf-c, copies every field it knows
 * into owned C++ values and frees the unpacked message before it returns. The Put and Take helpers
 * map each Value::Field to the matching value_case of a metric or property value, and back again.
 */
#include "varnhost/frontends/sparkplug_payload.h"

#include <memory>

#include "sparkplug_b.pb-c.h"

namespace varnhost::sparkplug {
namespace {

using PbPayload = Org__Eclipse__Tahu__Protobuf__Payload;
using PbMetric = Org__Eclipse__Tahu__Protobuf__Payload__Metric;
using PbPropertySet = Org__Eclipse__Tahu__Protobuf__Payload__PropertySet;
using PbPropertyValue = Org__Eclipse__Tahu__Protobuf__Payload__PropertyValue;

// protobuf-c's messages point at strings and arrays; this keeps them alive while one is packed.
struct Arena {
  // Each object sits behind a unique_ptr so the pointers handed to protobuf-c stay valid as these
  // vectors grow; a std::string held by value could move its characters (short strings are stored
  // inside the object) when the vector reallocates.
  std::vector<std::unique_ptr<std::string>> strings;
  std::vector<std::unique_ptr<PbMetric>> metrics;
  std::vector<std::unique_ptr<PbPropertySet>> sets;
  std::vector<std::unique_ptr<PbPropertyValue>> values;
  // The C message keeps only data() of these pointer arrays, so a set's array must not be appended
  // to after that pointer is taken.
  std::vector<std::unique_ptr<std::vector<void*>>> arrays;
  std::vector<std::unique_ptr<std::vector<char*>>> keyArrays;
  // Copies the text and returns a pointer into the copy, valid until the Arena is destroyed.
  char* Text(const std::string& text) {
    strings.push_back(std::make_unique<std::string>(text));
    return strings.back()->data();
  }
};

// Fills one property value's oneof; None sets no value case and marks is_null instead.
void PutPropertyValue(const Value& v, PbPropertyValue& out, Arena& arena) {
  switch (v.field) {
    case Value::Field::Int:
      out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE;
      // Only the low 32 bits go on the wire: an integer of 4294967298 is written as 2.
      out.int_value = uint32_t(v.integer);
      break;
    case Value::Field::Long:
      out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_LONG_VALUE;
      out.long_value = v.integer;
      break;
    case Value::Field::Float:
      out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_FLOAT_VALUE;
      out.float_value = float(v.number);
      break;
    case Value::Field::Double:
      out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_DOUBLE_VALUE;
      out.double_value = v.number;
      break;
    case Value::Field::Boolean:
      out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_BOOLEAN_VALUE;
      out.boolean_value = v.boolean;
      break;
    case Value::Field::String:
      out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_STRING_VALUE;
      out.string_value = arena.Text(v.text);
      break;
    case Value::Field::None:
      out.has_is_null = true;
      out.is_null = true;
      break;
  }
}

// Same mapping as PutPropertyValue but on a metric; for None nothing is set here, and the metric's
// null flag comes from Metric::isNull in Encode.
void PutMetricValue(const Value& v, PbMetric& out, Arena& arena) {
  switch (v.field) {
    case Value::Field::Int:
      out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_INT_VALUE;
      out.int_value = uint32_t(v.integer);
      break;
    case Value::Field::Long:
      out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE;
      out.long_value = v.integer;
      break;
    case Value::Field::Float:
      out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_FLOAT_VALUE;
      out.float_value = float(v.number);
      break;
    case Value::Field::Double:
      out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
      out.double_value = v.number;
      break;
    case Value::Field::Boolean:
      out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
      out.boolean_value = v.boolean;
      break;
    case Value::Field::String:
      out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE;
      out.string_value = arena.Text(v.text);
      break;
    case Value::Field::None: break;
  }
}

// Reads the value case back into a Value; an unset or unknown case gives the default Value, whose
// field is None.
Value TakePropertyValue(const PbPropertyValue& v) {
  switch (v.value_case) {
    case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE: return Value::Int(v.int_value);
    case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_LONG_VALUE: return Value::Long(v.long_value);
    case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_FLOAT_VALUE:
      // Value has no Float factory, so the float, widened to double, goes into number with field
      // Float, which keeps the 32-bit type for a later Encode.
      return Value{Value::Field::Float, 0, v.float_value, false, {}};
    case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_DOUBLE_VALUE:
      return Value::Double(v.double_value);
    case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_BOOLEAN_VALUE:
      return Value::Boolean(v.boolean_value);
    case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_STRING_VALUE:
      return Value::String(v.string_value != nullptr ? v.string_value : "");
    default: return Value{};
  }
}

// Metric counterpart of TakePropertyValue; a metric sent with is_null and no value case comes back
// with field None.
Value TakeMetricValue(const PbMetric& m) {
  switch (m.value_case) {
    case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_INT_VALUE: return Value::Int(m.int_value);
    case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE: return Value::Long(m.long_value);
    case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_FLOAT_VALUE:
      return Value{Value::Field::Float, 0, m.float_value, false, {}};
    case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE: return Value::Double(m.double_value);
    case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE: return Value::Boolean(m.boolean_value);
    case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE:
      return Value::String(m.string_value != nullptr ? m.string_value : "");
    default: return Value{};
  }
}

}  // namespace

// Both integer fields are read as signed 64-bit, so an integer holding 0xFFFFFFFFFFFFFFFF gives
// -1.0 rather than about 1.8e19; strings and None give no number.
std::optional<double> Value::AsNumber() const {
  switch (field) {
    case Field::Int:
    case Field::Long: return double(int64_t(integer));
    case Field::Float:
    case Field::Double: return number;
    case Field::Boolean: return boolean ? 1.0 : 0.0;
    default: return std::nullopt;
  }
}

// Sizes a buffer with get_packed_size and packs into it; the arena and the metrics pointer array
// are locals, so they live until the bytes have been copied out.
std::vector<uint8_t> Encode(const Payload& payload) {
  Arena arena;
  PbPayload out = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__INIT;
  // Optional fields set only their has_ flag and value, so an absent timestamp or seq is left out
  // of the bytes rather than sent as 0.
  if (payload.timestamp) out.has_timestamp = true, out.timestamp = *payload.timestamp;
  if (payload.seq) out.has_seq = true, out.seq = *payload.seq;
  std::vector<PbMetric*> metrics;
  metrics.reserve(payload.metrics.size());
  for (const Metric& m : payload.metrics) {
    arena.metrics.push_back(std::make_unique<PbMetric>());
    PbMetric& pm = *arena.metrics.back();
    // INIT sets the message's descriptor and defaults, which protobuf-c needs in order to pack it.
    pm = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__INIT;
    if (m.name) pm.name = arena.Text(*m.name);
    if (m.alias) pm.has_alias = true, pm.alias = *m.alias;
    if (m.timestamp) pm.has_timestamp = true, pm.timestamp = *m.timestamp;
    if (m.datatype) pm.has_datatype = true, pm.datatype = *m.datatype;
    if (m.historical) pm.has_is_historical = true, pm.is_historical = true;
    if (m.isNull) pm.has_is_null = true, pm.is_null = true;
    // A property set is written only when there are properties; keys and values are parallel
    // arrays of equal length, key k naming value k.
    if (!m.properties.empty()) {
      arena.sets.push_back(std::make_unique<PbPropertySet>());
      PbPropertySet& set = *arena.sets.back();
      set = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_SET__INIT;
      arena.keyArrays.push_back(std::make_unique<std::vector<char*>>());
      arena.arrays.push_back(std::make_unique<std::vector<void*>>());
      for (const Property& p : m.properties) {
        arena.keyArrays.back()->push_back(arena.Text(p.key));
        arena.values.push_back(std::make_unique<PbPropertyValue>());
        PbPropertyValue& v = *arena.values.back();
        v = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__INIT;
        v.has_type = true;
        v.type = p.type;
        PutPropertyValue(p.value, v, arena);
        // v stays at a fixed address inside arena.values, so the pointer stored here remains
        // valid.
        arena.arrays.back()->push_back(&v);
      }
      set.n_keys = m.properties.size();
      set.keys = arena.keyArrays.back()->data();
      set.n_values = m.properties.size();
      set.values = reinterpret_cast<PbPropertyValue**>(arena.arrays.back()->data());
      pm.properties = &set;
    }
    // A null metric carries no value field even when m.value holds one.
    if (!m.isNull) PutMetricValue(m.value, pm, arena);
    metrics.push_back(&pm);
  }
  out.n_metrics = metrics.size();
  out.metrics = metrics.data();
  std::vector<uint8_t> bytes(org__eclipse__tahu__protobuf__payload__get_packed_size(&out));
  org__eclipse__tahu__protobuf__payload__pack(&out, bytes.data());
  return bytes;
}

// Unpacks with protobuf-c's default allocator; nullopt when the bytes do not parse as a Payload.
// Every string is copied into the result, so nothing points into the unpacked message after it is
// freed.
std::optional<Payload> Decode(const uint8_t* data, size_t size) {
  PbPayload* in = org__eclipse__tahu__protobuf__payload__unpack(nullptr, size, data);
  if (in == nullptr) return std::nullopt;
  Payload payload;
  if (in->has_timestamp) payload.timestamp = in->timestamp;
  if (in->has_seq) payload.seq = in->seq;
  for (size_t i = 0; i < in->n_metrics; ++i) {
    const PbMetric& pm = *in->metrics[i];
    Metric m;
    if (pm.name != nullptr) m.name = std::string(pm.name);
    if (pm.has_alias) m.alias = pm.alias;
    if (pm.has_timestamp) m.timestamp = pm.timestamp;
    if (pm.has_datatype) m.datatype = pm.datatype;
    m.historical = pm.has_is_historical && pm.is_historical;
    m.isNull = pm.has_is_null && pm.is_null;
    if (pm.properties != nullptr) {
      const PbPropertySet& set = *pm.properties;
      // Stops at the shorter of the keys and values arrays, so a mismatched set yields only its
      // paired entries; a null key becomes empty text and a missing type becomes 0.
      for (size_t k = 0; k < set.n_keys && k < set.n_values; ++k) {
        Property p;
        p.key = set.keys[k] != nullptr ? set.keys[k] : "";
        p.type = set.values[k]->has_type ? set.values[k]->type : 0;
        p.value = TakePropertyValue(*set.values[k]);
        m.properties.push_back(std::move(p));
      }
    }
    // Read even when isNull is set; a value case left unset gives field None.
    m.value = TakeMetricValue(pm);
    payload.metrics.push_back(std::move(m));
  }
  org__eclipse__tahu__protobuf__payload__free_unpacked(in, nullptr);
  return payload;
}

}  // namespace varnhost::sparkplug
