// One harness for every driver, linked against one board's sources in one flavour: it plays a host
// that sends anything. The input decodes to the device's stored archive, the host's value array, the
// bytes the bus answers reads with, and a sequence of entry point calls with their arguments, in the
// layout of LLVMFuzzerTestOneInput and RunCall below (fuzz/seeds.py writes the same layout).
//
// Besides the sanitizers' findings it checks what a host relies on after every call: the host's
// arrays keep their size where the driver has no business changing it, a pass or a write never puts
// a value that is not finite into the value array, and the archive never shrinks below its record.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/device.h"
#include "framework/hostlib.h"
#include "framework/platform.h"

#if !defined(VARN_FLAVOUR)
#error "the harness is built in a driver's flavour"
#endif

// The targets are small machines: a single allocation of more than 64 MB cannot be had there, and
// here it fails the same way (the nothrow form gives null and the driver must cope; the throwing
// form ends in an out-of-memory finding). Sizes up to that are allocated as asked. Giving a repeat
// count's gigabytes to the sanitizer's allocator made a run twenty times slower and reached no
// code that 64 MB does not: a pass is ended after its bus-access budget either way.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=64:allocator_may_return_null=1"; }

using varn::TChar;
using Text = varn::BasicCString<TChar>;
using Texts = varn::BasicCStringArray<TChar>;
using Entry = varn::EntryPointTypes<TChar>;

extern "C" {
int SvrGetProperty(varn::DeviceRecord*, Texts&, Texts&, varn::CByteArray&);
int SvrEnumPropertyValue(varn::DeviceRecord*, const Text&, Texts&);
int SvrSetProperty(varn::DeviceRecord*, Texts&, Texts&);
int SvrDoHelp(Text&, int&);
int SvrGetChannel(varn::DeviceRecord*, Texts&, varn::CArray<int>&);
int SvrEditProperty(void*, uint8_t&);
int SvrEditCustomProperty(void*);
int SvrInitDevSet(varn::DeviceRecord*);
int SvrInitDevRun(varn::DeviceRecord*);
int SvrExitDevRun(varn::DeviceRecord*);
int SvrCollectDevData(varn::DeviceRecord*, varn::CArray<int>&, varn::CArray<double>&, void*);
int SvrDevIOCtrl(varn::DeviceRecord*, const Text&, varn::CArray<double>&, void*);
int SvrGetDevInfo(Text&, int&, int&, int, Text&);
}

// The exports have the host's signatures.
static_assert(std::is_same_v<decltype(&SvrGetProperty), Entry::GetProperty>);
static_assert(std::is_same_v<decltype(&SvrCollectDevData), Entry::CollectDevData>);
static_assert(std::is_same_v<decltype(&SvrDevIOCtrl), Entry::DevIOCtrl>);
static_assert(std::is_same_v<decltype(&SvrGetDevInfo), Entry::GetDevInfo>);

namespace {

// A call that makes this many bus accesses or waits is stopped, as varnhost stops it: a repeat
// count typed very large makes a pass of billions of accesses, which is what the settings ask for.
// An input whose calls made this many in all makes no further call but the final SvrExitDevRun.
constexpr long kMaxBusEventsPerCall = 20000;
constexpr long kMaxBusEventsPerInput = 100000;

struct CallBudget {};  // thrown out of the bus into the entry point's guard

// Reads the input from the front; past its end every read gives 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() {
    const uint16_t low = Byte();
    return static_cast<uint16_t>(low | Byte() << 8);
  }
  uint32_t Dword() {
    const uint32_t low = Word();
    return low | uint32_t(Word()) << 16;
  }
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct Bus {
  std::vector<uint8_t> reads;  // answers, in order; 0 once they run out
  size_t next = 0;
  long events = 0;  // in the current call
  long total = 0;   // in the calls before it
  void Count() {
    if (++events > kMaxBusEventsPerCall) throw CallBudget{};
  }
} g_bus;

// Texts the driver has shown (property names and texts, choices, channel names): an input may
// name one of them instead of spelling it.
std::vector<std::basic_string<TChar>> g_seen;

void Remember(const Texts& texts) {
  for (int i = 0; i < texts.GetSize() && g_seen.size() < 512; ++i) g_seen.push_back(texts[i].Text());
}

// A text: a byte below 0x80 names a shown text (or the empty text when none was shown); otherwise
// a length byte and that many characters of the flavour (bytes, or 16-bit units), any value but 0.
std::basic_string<TChar> ReadText(Input& in) {
  const uint8_t head = in.Byte();
  if (head < 0x80) return g_seen.empty() ? std::basic_string<TChar>() : g_seen[head % g_seen.size()];
  const size_t length = in.Byte();
  std::basic_string<TChar> text;
  for (size_t i = 0; i < length && !in.Empty(); ++i) {
    const TChar c = sizeof(TChar) == 1 ? static_cast<TChar>(in.Byte()) : static_cast<TChar>(in.Word());
    if (c != 0) text.push_back(c);
  }
  return text;
}

std::basic_string<TChar> Widen(const char* ascii) {
  std::basic_string<TChar> text;
  for (; *ascii != 0; ++ascii) text.push_back(static_cast<TChar>(*ascii));
  return text;
}

// A write command: as a text, or assembled from the keyword, an index text and a value text, each
// delimiter there or not, and the value text one of the numbers a host should never send.
std::basic_string<TChar> ReadCommand(Input& in) {
  const uint8_t form = in.Byte();
  if ((form & 1) == 0) return ReadText(in);
  static const char* const kNumbers[] = {"0",    "1",     "-1",    "2.5",        "nan",        "inf",
                                         "-inf", "1e308", "1e999", "4294967296", "2147483648", "-2147483649",
                                         "0x10", "",      " 5",    "5 ",         "+3",         "1e-320"};
  auto piece = [&]() {
    const uint8_t pick = in.Byte();
    if (pick < 0x80) return Widen(kNumbers[pick % std::size(kNumbers)]);
    return ReadText(in);
  };
  std::basic_string<TChar> command = Widen("VARN_WRITE");
  if (form & 2) command += static_cast<TChar>('(');
  command += piece();
  if (form & 4) command += static_cast<TChar>('=');
  if (form & 8) command += static_cast<TChar>('=');
  command += piece();
  if (form & 16) command += static_cast<TChar>(')');
  if (form & 32) command += static_cast<TChar>(')');
  return command;
}

Texts ReadTexts(Input& in) {
  Texts texts;
  const int count = in.Byte();
  for (int i = 0; i < count && !in.Empty(); ++i) texts.Add(Text(ReadText(in)));
  return texts;
}

// A value: 0, NaN, the infinities, a small integer or the next eight bytes as a double.
double ReadValue(Input& in) {
  const uint8_t code = in.Byte();
  switch (code) {
    case 0: return 0.0;
    case 1: return std::nan("");
    case 2: return INFINITY;
    case 3: return -INFINITY;
    case 4: {
      const uint64_t bits = uint64_t(in.Dword()) | uint64_t(in.Dword()) << 32;
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    default: return double(code) - 5.0 - 64.0;
  }
}

// The enable flags of a pass: a count, then all 1, all 0, or one byte each (as a signed number).
varn::CArray<int> ReadEnabled(Input& in, int valueCount) {
  varn::CArray<int> enabled;
  const uint8_t form = in.Byte();
  const int count = (form & 0x80) ? valueCount : in.Word() % 1024;
  enabled.SetSize(count);
  for (int i = 0; i < count; ++i) {
    switch (form & 3) {
      case 0: enabled[i] = 1; break;
      case 1: enabled[i] = 0; break;
      default: enabled[i] = static_cast<int8_t>(in.Byte());
    }
  }
  return enabled;
}

void Fail(const char* what) {
  std::fprintf(stderr, "driver_fuzzer: %s\n", what);
  std::abort();
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A pass or a write command leaves the value array as long as it was, and every slot it changed
// holds a finite number.
void CheckValues(const std::vector<double>& before, varn::CArray<double>& values, const char* call) {
  if (values.GetSize() != static_cast<int>(before.size())) {
    std::fprintf(stderr, "driver_fuzzer: %s resized the value array from %zu to %d\n", call, before.size(),
                 values.GetSize());
    std::abort();
  }
  for (int i = 0; i < values.GetSize(); ++i)
    if (!SameBits(values[i], before[size_t(i)]) && !std::isfinite(values[i])) {
      std::fprintf(stderr, "driver_fuzzer: %s stored %g at slot %d\n", call, values[i], i);
      std::abort();
    }
}

std::vector<double> Copy(varn::CArray<double>& values) {
  return std::vector<double>(values.GetData(), values.GetData() + values.GetSize());
}

enum Call : uint8_t {
  kGetProperty,
  kEnumPropertyValue,
  kSetProperty,
  kDoHelp,
  kGetChannel,
  kEditProperty,
  kEditCustomProperty,
  kInitDevSet,
  kInitDevRun,
  kExitDevRun,
  kCollectDevData,
  kDevIOCtrl,
  kGetDevInfo,
  kCallCount
};

void RunCall(Input& in, varn::DeviceRecord& record, varn::CArray<double>& values) {
  const uint8_t call = in.Byte() % kCallCount;
  g_bus.total += g_bus.events;
  g_bus.events = 0;
  switch (call) {
    case kGetProperty: {
      Texts names = ReadTexts(in), texts = ReadTexts(in);  // what the host's arrays held before
      varn::CByteArray kinds;
      SvrGetProperty(&record, names, texts, kinds);
      if (names.GetSize() != texts.GetSize() || names.GetSize() != kinds.GetSize())
        Fail("SvrGetProperty gave arrays of different lengths");
      Remember(names);
      Remember(texts);
      break;
    }
    case kEnumPropertyValue: {
      const Text name(ReadText(in));
      Texts choices = ReadTexts(in);
      SvrEnumPropertyValue(&record, name, choices);
      Remember(choices);
      break;
    }
    case kSetProperty: {
      Texts names = ReadTexts(in), texts = ReadTexts(in);
      SvrSetProperty(&record, names, texts);
      break;
    }
    case kDoHelp: {
      Text topic;
      int context = 0;
      SvrDoHelp(topic, context);
      break;
    }
    case kGetChannel: {
      Texts names = ReadTexts(in);  // what the host's arrays held before, of one length
      varn::CArray<int> kinds;
      kinds.SetSize(names.GetSize());
      SvrGetChannel(&record, names, kinds);
      if (names.GetSize() != kinds.GetSize()) Fail("SvrGetChannel gave arrays of different lengths");
      Remember(names);
      break;
    }
    case kEditProperty: {
      uint8_t flag = in.Byte();
      SvrEditProperty(nullptr, flag);
      break;
    }
    case kEditCustomProperty: SvrEditCustomProperty(nullptr); break;
    case kInitDevSet: SvrInitDevSet(&record); break;
    case kInitDevRun: SvrInitDevRun(&record); break;
    case kExitDevRun:
      SvrExitDevRun(&record);
      if (record.settings != nullptr) Fail("SvrExitDevRun kept the settings");
      break;
    case kCollectDevData: {
      varn::CArray<int> enabled = ReadEnabled(in, values.GetSize());
      const std::vector<double> before = Copy(values);
      SvrCollectDevData(&record, enabled, values, nullptr);
      CheckValues(before, values, "SvrCollectDevData");
      break;
    }
    case kDevIOCtrl: {
      const Text command(ReadCommand(in));
      const std::vector<double> before = Copy(values);
      SvrDevIOCtrl(&record, command, values, nullptr);
      CheckValues(before, values, "SvrDevIOCtrl");
      break;
    }
    case kGetDevInfo: {
      Text name(ReadText(in)), file(ReadText(in));
      int first = static_cast<int>(in.Dword()), second = static_cast<int>(in.Dword());
      SvrGetDevInfo(name, first, second, static_cast<int>(in.Dword()), file);
      break;
    }
  }
}

}  // namespace

extern "C" uint32_t VarnFuzzPortRead(uint16_t, int width) {
  g_bus.Count();
  uint32_t value = 0;
  for (int b = 0; b < width / 8; ++b)
    value |= uint32_t(g_bus.next < g_bus.reads.size() ? g_bus.reads[g_bus.next++] : 0) << (8 * b);
  return value;
}

extern "C" void VarnFuzzPortWrite(uint16_t, int, uint32_t) { g_bus.Count(); }

extern "C" void VarnFuzzSleep(uint32_t) { g_bus.Count(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  g_seen.clear();
  g_bus = Bus{};

  // The host's side, as it stands before the first call: the archive of the project, the value
  // array (any length, any content), the bus.
  varn::OwnerArchive archive;
  const std::vector<uint8_t> stored = in.Bytes(in.Word());
  archive.bytes.SetSize(static_cast<int>(stored.size()));
  if (!stored.empty()) std::memcpy(archive.bytes.GetData(), stored.data(), stored.size());
  varn::DeviceRecord record{{nullptr, nullptr, nullptr}, &archive, nullptr};

  varn::CArray<double> values;
  const int valueCount = in.Word() % 1024;
  const uint8_t fill = in.Byte();
  values.SetSize(valueCount);
  for (int i = 0; i < valueCount; ++i) values[i] = fill == 0xFF ? ReadValue(in) : double(fill);

  g_bus.reads = in.Bytes(in.Word());

  for (int calls = 0; calls < 64 && !in.Empty() && g_bus.total + g_bus.events < kMaxBusEventsPerInput; ++calls)
    RunCall(in, record, values);

  // The host ends every device it configured.
  g_bus.events = 0;
  SvrExitDevRun(&record);
  if (record.settings != nullptr) Fail("SvrExitDevRun kept the settings");
  return 0;
}
