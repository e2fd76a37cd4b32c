// varnhost script: runs a host script (JSON) against one driver and prints what every call
// returned and what it did to the bus.
#include "varnhost/commands/script.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <set>

#include "varnhost/core/configure.h"
#include "varnhost/core/host.h"
#include "varnhost/core/textcodec.h"
#include "varnhost/views/vcd.h"

namespace varnhost {
namespace {

using Json = nlohmann::json;
using Out = nlohmann::ordered_json;

// Throws a ScriptError whose text leads with the location path, for example "calls[2].name: must
// be a text". The runtime handlers pass an empty where, so only the message is thrown. Run then
// puts the call's index and name in front of it.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw ScriptError(where.empty() ? what : where + ": " + what);
}

// Rejects anything that is not an object, and any key outside the allowed set. The key "comment"
// is always accepted, so any object a script writes may carry a note.
void CheckFields(const Json& object, const std::string& where, std::initializer_list<const char*> allowed) {
  if (!object.is_object()) Fail(where, "must be an object");
  const std::set<std::string> known(allowed.begin(), allowed.end());
  for (const auto& item : object.items())
    if (!known.count(item.key()) && item.key() != "comment") Fail(where, "unknown field \"" + item.key() + "\"");
}

// Accepts JSON integers, and floats with no fractional part: 3.0 passes, while 3.5 fails as "must
// be an integer". The range is checked in double. The result is read from the stored unsigned or
// signed form where there is one, so 4294967295 comes back exact. Only whole floats go through the
// double.
int64_t Integer(const Json& value, const std::string& where, int64_t low, int64_t high) {
  if (!value.is_number_integer() &&
      !(value.is_number_float() && std::floor(value.get<double>()) == value.get<double>()))
    Fail(where, "must be an integer");
  const double d = value.get<double>();
  if (d < double(low) || d > double(high))
    Fail(where, "must lie between " + std::to_string(low) + " and " + std::to_string(high));
  return value.is_number_unsigned()  ? int64_t(value.get<uint64_t>())
         : value.is_number_integer() ? value.get<int64_t>()
                                     : int64_t(d);
}

// JSON has no NaN or infinity, so these three strings stand in for them on input. NumberOut writes
// the same spellings, so a value printed in the answer can be pasted back into a script.
double Number(const Json& value, const std::string& where) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string s = value.get<std::string>();
    if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (s == "inf") return std::numeric_limits<double>::infinity();
    if (s == "-inf") return -std::numeric_limits<double>::infinity();
  }
  Fail(where, "must be a number (or \"nan\", \"inf\", \"-inf\")");
}

// Does the inverse of Number's string forms. A NaN in the value array is printed as "nan" and not
// as JSON null.
Out NumberOut(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return v;
}

std::string Text(const Json& value, const std::string& where) {
  if (!value.is_string()) Fail(where, "must be a text");
  return value.get<std::string>();
}

std::vector<std::string> Texts(const Json& value, const std::string& where) {
  if (!value.is_array()) Fail(where, "must be an array of texts");
  std::vector<std::string> out;
  for (size_t i = 0; i < value.size(); ++i) out.push_back(Text(value[i], where + "[" + std::to_string(i) + "]"));
  return out;
}

// Writes two lowercase hex digits per byte, high nibble first: {0x0A, 0xFF} gives "0aff". An n of
// 0 gives an empty string.
std::string Hex(const uint8_t* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {digits[data[i] >> 4], digits[data[i] & 15]};
  return s;
}

// The odd-length check comes first, so text[i + 1] always exists in the loop below. Either letter
// case is read: "0aFF" gives {0x0A, 0xFF}. An empty text gives no bytes.
std::vector<uint8_t> Unhex(const std::string& text, const std::string& where) {
  if (text.size() % 2 != 0) Fail(where, "hex text of odd length");
  std::vector<uint8_t> bytes;
  // Fail never returns, so a character that is not a hex digit ends the parse without reaching the
  // end of the lambda.
  auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    Fail(where, std::string("not a hex digit: '") + c + "'");
  };
  for (size_t i = 0; i < text.size(); i += 2) bytes.push_back(uint8_t(nibble(text[i]) << 4 | nibble(text[i + 1])));
  return bytes;
}

// "name" must be present and be a text. "list" is optional, but when given it must be an array of
// texts.
void CheckEnumPropertyValue(const Json& call, const std::string& where) {
  if (!call.contains("name")) Fail(where, "SvrEnumPropertyValue needs \"name\"");
  Text(call["name"], where + ".name");
  if (call.contains("list")) Texts(call["list"], where + ".list");
}

// Exactly one of the two forms is allowed. arrays equals contains("set") when both forms or
// neither are given. With only "names", the first check passes and the second catches the missing
// "values_text".
void CheckSetProperty(const Json& call, const std::string& where) {
  const bool arrays = call.contains("names") || call.contains("values_text");
  if (arrays == call.contains("set")) Fail(where, "SvrSetProperty needs \"names\" and \"values_text\", or \"set\"");
  if (arrays) {
    if (!call.contains("names") || !call.contains("values_text"))
      Fail(where, "SvrSetProperty needs both \"names\" and \"values_text\"");
    Texts(call["names"], where + ".names");
    Texts(call["values_text"], where + ".values_text");
  } else {
    if (!call["set"].is_object()) Fail(where + ".set", "must be an object of name: value text");
    for (const auto& item : call["set"].items()) Text(item.value(), where + ".set." + item.key());
  }
}

// "enabled" may be missing, a single int32, or an array of int32s. The values are only
// range-checked here. CollectDevData builds the flag array from them.
void CheckCollectDevData(const Json& call, const std::string& where) {
  if (!call.contains("enabled")) return;
  const Json& e = call["enabled"];
  if (e.is_array()) {
    for (size_t i = 0; i < e.size(); ++i)
      Integer(e[i], where + ".enabled[" + std::to_string(i) + "]", INT32_MIN, INT32_MAX);
  } else {
    Integer(e, where + ".enabled", INT32_MIN, INT32_MAX);
  }
}

void CheckDevIOCtrl(const Json& call, const std::string& where) {
  if (!call.contains("command")) Fail(where, "SvrDevIOCtrl needs \"command\"");
  Text(call["command"], where + ".command");
}

// "index" is required. The in-fields are optional and are type-checked only when present.
void CheckGetDevInfo(const Json& call, const std::string& where) {
  if (!call.contains("index")) Fail(where, "SvrGetDevInfo needs \"index\"");
  Integer(call["index"], where + ".index", INT32_MIN, INT32_MAX);
  for (const char* f : {"name_in", "file_in"})
    if (call.contains(f)) Text(call[f], where + "." + f);
  for (const char* f : {"first_in", "second_in"})
    if (call.contains(f)) Integer(call[f], where + "." + f, INT32_MIN, INT32_MAX);
}

// The calls a script may make: the fields each may carry, and the check of their values.
struct CallForm {
  // The keys a call may carry besides "call" and "comment". ValidateCall rejects every other key.
  std::vector<const char*> fields;
  // nullptr means the call's fields need no value check beyond being allowed.
  void (*check)(const Json& call, const std::string& where) = nullptr;
};

// Holds the same call names as ScriptRun::Handlers. RunCall looks a name up there with at(), so a
// name accepted here but missing there would throw during the run rather than at validation.
const std::map<std::string, CallForm>& CallForms() {
  static const std::map<std::string, CallForm> forms = {
      {"SvrGetProperty", {}},
      {"SvrEnumPropertyValue", {{"name", "list"}, CheckEnumPropertyValue}},
      {"SvrSetProperty", {{"names", "values_text", "set"}, CheckSetProperty}},
      {"SvrDoHelp", {}},
      {"SvrGetChannel", {}},
      {"SvrEditProperty", {}},
      {"SvrEditCustomProperty", {}},
      {"SvrInitDevSet", {}},
      {"SvrInitDevRun", {}},
      {"SvrExitDevRun", {}},
      {"SvrCollectDevData", {{"enabled"}, CheckCollectDevData}},
      {"SvrDevIOCtrl", {{"command"}, CheckDevIOCtrl}},
      {"SvrGetDevInfo", {{"index", "name_in", "file_in", "first_in", "second_in"}, CheckGetDevInfo}},
  };
  return forms;
}

// Everything a script may get wrong without running a call is found before the first call.
void ValidateCall(const Json& call, const std::string& where) {
  // Every call is checked here, before the bus is built or the driver loaded, so a typo in the
  // last call stops the script before the first call runs.
  if (!call.is_object() || !call.contains("call")) Fail(where, "a call needs a \"call\" field");
  const std::string name = Text(call["call"], where + ".call");
  const auto known = CallForms().find(name);
  if (known == CallForms().end()) Fail(where, "unknown call \"" + name + "\"");
  const std::set<std::string> allowed(known->second.fields.begin(), known->second.fields.end());
  for (const auto& item : call.items())
    if (item.key() != "call" && item.key() != "comment" && !allowed.count(item.key()))
      Fail(where, "unknown field \"" + item.key() + "\" for " + name);
  // Runs only after the field names have passed, so each check can read the fields it knows about
  // without meeting foreign keys.
  if (known->second.check != nullptr) known->second.check(call, where);
}

// Owns the host device for one script and dispatches each call through the Handlers table. It
// keeps the last SvrGetProperty answer so a later SvrSetProperty "set" can edit it. Ch is the
// host's text character type. The Codec converts between it and the script's UTF-8.
template <class Ch>
class ScriptRun {
 public:
  using Codec = varnhost::Codec<Ch>;
  using HostText = varn::BasicCString<Ch>;
  using HostTexts = varn::BasicCStringArray<Ch>;

  // The bus is held by reference and must outlive the run; RunScript keeps it in a unique_ptr that
  // does.
  ScriptRun(const DriverLibrary& library, Bus& bus) : device_(library, bus), bus_(bus) {}

  HostDevice<Ch>& Device() { return device_; }

  // Relies on ValidateCall having passed, so call["call"] is a string found in Handlers. Values,
  // io, settings and archive are read after the handler returns, so they show the state the call
  // left.
  Out RunCall(const Json& call) {
    const std::string name = call["call"].get<std::string>();
    Out answer{{"call", name}};
    // Events from before this call are discarded, so "io" lists only what this call did to the
    // bus.
    bus_.TakeEvents();
    const int result = (this->*Handlers().at(name))(call, answer);
    // Common fields, in front of the call's own ones.
    Out common{{"call", name}, {"result", result}};
    common["values"] = Out::array();
    for (int i = 0; i < device_.values.GetSize(); ++i) common["values"].push_back(NumberOut(device_.values[i]));
    common["io"] = Out::array();
    for (const BusEvent& e : bus_.TakeEvents()) common["io"].push_back(BusEventJson(e));
    common["settings"] = device_.record.settings != nullptr;
    const varn::OwnerArchive& archive = device_.archive;
    common["archive_size"] = archive.GetSize();
    // At most the first 256 archive bytes are hexed (512 characters). archive_size still gives the
    // full length.
    common["archive"] = Hex(archive.bytes.GetData(), size_t(archive.GetSize() < 256 ? archive.GetSize() : 256));
    // The handler's own keys follow the common ones. "call" is skipped because common already
    // holds it.
    for (auto& item : answer.items())
      if (item.key() != "call") common[item.key()] = item.value();
    return common;
  }

 private:
  // Each call makes its entry point's call and adds what it answers beyond the common fields.
  using Handler = int (ScriptRun::*)(const Json& call, Out& answer);
  // Maps each call name to the member that makes the entry-point call. It is built once and shared
  // by every ScriptRun of this Ch.
  static const std::map<std::string, Handler>& Handlers() {
    static const std::map<std::string, Handler> handlers = {
        {"SvrGetProperty", &ScriptRun::GetProperty},
        {"SvrEnumPropertyValue", &ScriptRun::EnumPropertyValue},
        {"SvrSetProperty", &ScriptRun::SetProperty},
        {"SvrDoHelp", &ScriptRun::DoHelp},
        {"SvrGetChannel", &ScriptRun::GetChannel},
        {"SvrEditProperty", &ScriptRun::EditProperty},
        {"SvrEditCustomProperty", &ScriptRun::EditCustomProperty},
        {"SvrInitDevSet", &ScriptRun::InitDevSet},
        {"SvrInitDevRun", &ScriptRun::InitDevRun},
        {"SvrExitDevRun", &ScriptRun::ExitDevRun},
        {"SvrCollectDevData", &ScriptRun::CollectDevData},
        {"SvrDevIOCtrl", &ScriptRun::DevIOCtrl},
        {"SvrGetDevInfo", &ScriptRun::GetDevInfo},
    };
    return handlers;
  }

  int GetProperty(const Json&, Out& answer) {
    HostTexts names, texts;
    varn::CByteArray kinds;
    const int result = device_.GetProperty(names, texts, kinds);
    // Remembered for the "set" form of SvrSetProperty. haveProperties_ is set whatever the result,
    // so even a failing SvrGetProperty enables "set".
    lastNames_ = Utf8Texts(names);
    lastTexts_ = Utf8Texts(texts);
    haveProperties_ = true;
    answer["names"] = lastNames_;
    answer["values_text"] = lastTexts_;
    answer["kinds"] = Out::array();
    // Each kind byte is pushed as a JSON number, not as a character.
    for (int i = 0; i < kinds.GetSize(); ++i) answer["kinds"].push_back(kinds[i]);
    return result;
  }

  int EnumPropertyValue(const Json& call, Out& answer) {
    // The list is passed in and then read back, so the answer shows it as the driver left it. With
    // no "list", the driver gets an empty array.
    HostTexts list = call.contains("list") ? FromUtf8(call["list"].get<std::vector<std::string>>()) : HostTexts{};
    const int result = device_.EnumPropertyValue(HostText(Codec::FromUtf8(call["name"].get<std::string>())), list);
    answer["list"] = Utf8Texts(list);
    return result;
  }

  // The names and texts given, or ("set") those of the last SvrGetProperty answer with some texts
  // replaced, as a host passes back every property in order.
  int SetProperty(const Json& call, Out&) {
    std::vector<std::string> names, texts;
    if (call.contains("set")) {
      // Checked at run time rather than in ValidateCall, because it depends on the calls that came
      // before.
      if (!haveProperties_) Fail("", "SvrSetProperty with \"set\" needs an SvrGetProperty call before it");
      names = lastNames_;
      texts = lastTexts_;
      // Each key is found by linear search over the remembered names, and the first match wins if
      // a name occurs twice. A key not in the answer fails the call.
      for (const auto& item : call["set"].items()) {
        size_t i = 0;
        while (i < names.size() && names[i] != item.key()) ++i;
        if (i == names.size())
          Fail("", "SvrSetProperty: no property \"" + item.key() + "\" in the last SvrGetProperty answer");
        // If the answer had fewer texts than names, a name past the end of the texts is accepted
        // but changes nothing. With names {a,b,c}, texts {x,y} and set {c: "z"}, the texts stay
        // {x,y}.
        if (i < texts.size()) texts[i] = item.value().get<std::string>();
      }
    } else {
      names = call["names"].get<std::vector<std::string>>();
      texts = call["values_text"].get<std::vector<std::string>>();
    }
    HostTexts hostNames = FromUtf8(names), hostTexts = FromUtf8(texts);
    return device_.SetProperty(hostNames, hostTexts);
  }

  int DoHelp(const Json&, Out& answer) {
    HostText topic;
    int context = 0;
    const int result = device_.DoHelp(topic, context);
    answer["topic"] = Codec::ToUtf8(topic.Text());
    // Cast to unsigned before output, so a context of -1 is printed as 4294967295.
    answer["context"] = static_cast<uint32_t>(context);
    return result;
  }

  int GetChannel(const Json&, Out& answer) {
    HostTexts names;
    varn::CArray<int> kinds;
    const int result = device_.GetChannel(names, kinds);
    answer["names"] = Utf8Texts(names);
    answer["kinds"] = Out::array();
    for (int i = 0; i < kinds.GetSize(); ++i) answer["kinds"].push_back(kinds[i]);
    return result;
  }

  int EditProperty(const Json&, Out& answer) {
    uint8_t flag = 0;
    const int result = device_.EditProperty(flag);
    answer["flag"] = flag;
    return result;
  }

  int EditCustomProperty(const Json&, Out&) { return device_.EditCustomProperty(); }
  int InitDevSet(const Json&, Out&) { return device_.InitDevSet(); }
  int InitDevRun(const Json&, Out&) { return device_.InitDevRun(); }
  int ExitDevRun(const Json&, Out&) { return device_.ExitDevRun(); }

  // One enable flag for every element of the value array, or the list given.
  int CollectDevData(const Json& call, Out&) {
    varn::CArray<int> enabled;
    // No "enabled" means 1 for every slot of the value array.
    const Json e = call.contains("enabled") ? call["enabled"] : Json(1);
    if (e.is_array()) {
      enabled.SetSize(static_cast<int>(e.size()));
      // An array is used as given, so its length may differ from the value array's. Integer cannot
      // fail here, since ValidateCall has already range-checked these values.
      for (size_t i = 0; i < e.size(); ++i) enabled[int(i)] = int(Integer(e[i], "", INT32_MIN, INT32_MAX));
    } else {
      enabled.SetSize(device_.values.GetSize());
      // A single number is repeated over the value array: with four values and "enabled": 0, the
      // flags are {0,0,0,0}.
      for (int i = 0; i < enabled.GetSize(); ++i) enabled[i] = int(Integer(e, "", INT32_MIN, INT32_MAX));
    }
    return device_.CollectDevData(enabled);
  }

  int DevIOCtrl(const Json& call, Out&) {
    return device_.DevIOCtrl(HostText(Codec::FromUtf8(call["command"].get<std::string>())));
  }

  // The name, file, first and second are all passed in and read back. Missing in-fields go in as
  // an empty text or 0, and the answer shows what the driver left in each.
  int GetDevInfo(const Json& call, Out& answer) {
    HostText deviceName(Codec::FromUtf8(call.value("name_in", std::string())));
    HostText file(Codec::FromUtf8(call.value("file_in", std::string())));
    int first = int(call.contains("first_in") ? Integer(call["first_in"], "", INT32_MIN, INT32_MAX) : 0);
    int second = int(call.contains("second_in") ? Integer(call["second_in"], "", INT32_MIN, INT32_MAX) : 0);
    const int result =
        device_.GetDevInfo(deviceName, first, second, int(Integer(call["index"], "", INT32_MIN, INT32_MAX)), file);
    answer["name"] = Codec::ToUtf8(deviceName.Text());
    answer["first"] = first;
    answer["second"] = second;
    answer["file"] = Codec::ToUtf8(file.Text());
    return result;
  }

  HostTexts FromUtf8(const std::vector<std::string>& texts) {
    HostTexts out;
    for (const auto& t : texts) out.Add(HostText(Codec::FromUtf8(t)));
    return out;
  }

  HostDevice<Ch> device_;
  Bus& bus_;
  // The names and texts of the last SvrGetProperty answer, with one text per name when the driver
  // answers in step.
  std::vector<std::string> lastNames_, lastTexts_;
  bool haveProperties_ = false;
};

// Without "clock" the bus runs on virtual time. Any spelling other than the two is an error.
Clock::Mode ClockOf(const Json& script) {
  if (!script.contains("clock")) return Clock::Mode::Virtual;
  const std::string c = Text(script["clock"], "clock");
  if (c == "virtual") return Clock::Mode::Virtual;
  if (c == "real") return Clock::Mode::Real;
  Fail("clock", "must be \"virtual\" or \"real\", not \"" + c + "\"");
}

void SetUpBus(const Json& script, Bus& bus) {
  if (!script.contains("bus")) return;
  const Json& b = script["bus"];
  CheckFields(b, "bus", {"board", "reads", "base", "inputs"});
  // "reads" needs no board; scripted reads and a board may both be given.
  if (b.contains("reads")) {
    const Json& reads = b["reads"];
    if (!reads.is_array()) Fail("bus.reads", "must be an array");
    for (size_t i = 0; i < reads.size(); ++i) {
      const std::string where = "bus.reads[" + std::to_string(i) + "]";
      CheckFields(reads[i], where, {"port", "width", "values"});
      if (!reads[i].contains("port") || !reads[i].contains("values")) Fail(where, "needs \"port\" and \"values\"");
      const auto port = uint32_t(Integer(reads[i]["port"], where + ".port", 0, 0xFFFFFFFFll));
      // The width defaults to 8. The range check lets 12 through, so the set check after it is
      // what limits the width to 8, 16 or 32.
      const int width = reads[i].contains("width") ? int(Integer(reads[i]["width"], where + ".width", 8, 32)) : 8;
      if (width != 8 && width != 16 && width != 32) Fail(where + ".width", "must be 8, 16 or 32");
      const Json& values = reads[i]["values"];
      if (!values.is_array() || values.empty()) Fail(where + ".values", "must be a non-empty array of numbers");
      std::vector<uint32_t> list;
      // Gives the largest value a read of this width can return: 255, 65535 or 0xFFFFFFFF.
      const int64_t top = width == 32 ? 0xFFFFFFFFll : (int64_t(1) << width) - 1;
      for (size_t k = 0; k < values.size(); ++k)
        list.push_back(uint32_t(Integer(values[k], where + ".values[" + std::to_string(k) + "]", 0, top)));
      bus.ScriptReads(port, width, std::move(list));
    }
  }
  if (b.contains("board")) {
    sim::BoardSetup setup;
    // The base is limited to 16 bits, 0 to 0xFFFF.
    if (b.contains("base")) setup.base = uint32_t(Integer(b["base"], "bus.base", 0, 0xFFFF));
    if (b.contains("inputs")) {
      if (!b["inputs"].is_object()) Fail("bus.inputs", "must be an object of name: number");
      for (const auto& item : b["inputs"].items())
        setup.inputs[item.key()] = Number(item.value(), "bus.inputs." + item.key());
    }
    // A BoardError from an unknown board or a bad setup becomes a ScriptError under "bus", so it
    // is reported like any other script fault.
    try {
      bus.SetBoard(sim::MakeBoard(Text(b["board"], "bus.board"), setup));
    } catch (const sim::BoardError& e) {
      Fail("bus", e.what());
    }
  } else if (b.contains("base") || b.contains("inputs")) {
    Fail("bus", "\"base\" and \"inputs\" belong to a \"board\"");
  }
}

// The host's archive bytes and value array as the script gives them.
struct DeviceSetup {
  std::vector<uint8_t> archive;
  // Without "values", the host's value array is kHostValueSlots zeros.
  std::vector<double> values = std::vector<double>(kHostValueSlots, 0.0);
};

// "values" as an array replaces the defaults entirely. As a number it sets a count of zeros:
// "values": 3 gives {0,0,0}. The count may range from 0 to 1000000.
DeviceSetup SetUpDevice(const Json& script) {
  DeviceSetup setup;
  if (script.contains("archive")) setup.archive = Unhex(Text(script["archive"], "archive"), "archive");
  if (script.contains("values")) {
    const Json& v = script["values"];
    setup.values.clear();
    if (v.is_array()) {
      for (size_t i = 0; i < v.size(); ++i) setup.values.push_back(Number(v[i], "values[" + std::to_string(i) + "]"));
    } else {
      setup.values.resize(size_t(Integer(v, "values", 0, 1000000)), 0.0);
    }
  }
  return setup;
}

template <class Ch>
int Run(const Json& script, const DeviceSetup& setup, const DriverLibrary& library, Bus& bus, Out& document) {
  ScriptRun<Ch> run(library, bus);
  auto& device = run.Device();
  // Archive and values are copied into the device before the first call, as a host's stored state
  // would be.
  device.archive.bytes.SetSize(int(setup.archive.size()));
  for (size_t i = 0; i < setup.archive.size(); ++i) device.archive.bytes[int(i)] = setup.archive[i];
  device.values.SetSize(int(setup.values.size()));
  for (size_t i = 0; i < setup.values.size(); ++i) device.values[int(i)] = setup.values[i];
  document["calls"] = Out::array();
  const Json& calls = script["calls"];
  for (size_t i = 0; i < calls.size(); ++i) {
    try {
      // Each answer is appended as soon as its call returns. After a failure, the document
      // RunScript prints still holds every call that finished.
      document["calls"].push_back(run.RunCall(calls[i]));
    } catch (const std::exception& e) {
      // The script ends here; the device's settings are released as at the end of a run, unless the
      // driver faulted (its state is then not to be trusted with another call).
      if (dynamic_cast<const DriverFault*>(&e) == nullptr) {
        try {
          device.Release();
        } catch (const std::exception&) {
        }
      }
      // Gives the message "calls[3] SvrSetProperty: ..." on top of the original text.
      throw ScriptError("calls[" + std::to_string(i) + "] " + calls[i]["call"].get<std::string>() + ": " + e.what());
    }
  }
  // Release runs after the last call. A failure in it reaches RunScript as an error once all calls
  // have answered.
  device.Release();
  return 0;
}

}  // namespace

// Exit status is 2 for malformed JSON or any error before the driver is started, including
// validation, bus setup and loading the library. It is 1 for a failure after that, with the
// document printed, and 0 for success.
int RunScript(const std::string& scriptText, const ScriptOptions& options) {
  Json script;
  try {
    script = Json::parse(scriptText);
  } catch (const Json::exception& e) {
    std::cerr << "varnhost: malformed JSON script: " << OneLine(e.what()) << "\n";
    return 2;
  }
  Out document;
  bool started = false;
  std::unique_ptr<Bus> bus;
  std::string driverPath;
  // The waveform holds what reached the bus, however far the script came.
  auto writeVcd = [&] {
    if (bus && !options.vcdPath.empty()) WriteVcdFile(options.vcdPath, *bus, "varnhost script, driver " + driverPath);
  };
  // The order matters. Everything in the script is checked, then the bus and device setup are
  // built, and only then is the driver loaded.
  try {
    CheckFields(script, "script", {"driver", "bus", "clock", "archive", "values", "calls"});
    if (!script.contains("driver")) Fail("script", "\"driver\" is required");
    if (!script.contains("calls")) Fail("script", "\"calls\" is required");
    const std::string path = Text(script["driver"], "driver");
    if (!script["calls"].is_array()) Fail("calls", "must be an array");
    for (size_t i = 0; i < script["calls"].size(); ++i)
      ValidateCall(script["calls"][i], "calls[" + std::to_string(i) + "]");
    bus = std::make_unique<Bus>(ClockOf(script));
    SetUpBus(script, *bus);
    const DeviceSetup setup = SetUpDevice(script);
    DriverLibrary library(path);
    driverPath = path;
    // Tracing is switched on before any call, so the waveform covers the whole run.
    if (!options.vcdPath.empty()) bus->KeepTrace();
    document["driver"] = path;
    document["flavour"] = FlavourName(library.GetFlavour());
    document["exports"] = library.Elf().exports;
    InstallTraps(options.watchdogSeconds);
    // From here on a failure still prints the document. Before it, only the message on standard
    // error is given.
    started = true;
    // Run is instantiated for the character type that ForTextWidth picks for this library.
    ForTextWidth(library, [&]<class Ch>() { return Run<Ch>(script, setup, library, *bus, document); });
  } catch (const std::exception& e) {
    const std::string message = OneLine(e.what());
    std::cerr << "varnhost: " << message << "\n";
    if (started) {
      try {
        // The waveform is written even when the script failed. Its own error goes only to standard
        // error, so the document keeps the first error.
        writeVcd();
      } catch (const std::exception& v) {
        std::cerr << "varnhost: " << OneLine(v.what()) << "\n";
      }
      document["error"] = message;
      std::cout << document.dump(options.indent) << "\n";
    }
    return started ? 1 : 2;
  }
  try {
    // A waveform that cannot be written turns a successful run into exit status 1, with the error
    // in the document.
    writeVcd();
  } catch (const std::exception& e) {
    const std::string message = OneLine(e.what());
    std::cerr << "varnhost: " << message << "\n";
    document["error"] = message;
    std::cout << document.dump(options.indent) << "\n";
    return 1;
  }
  std::cout << document.dump(options.indent) << "\n";
  return 0;
}

}  // namespace varnhost
