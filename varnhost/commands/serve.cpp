// varnhost serve, the device side: the one thread that calls the driver. Between passes it applies
// the writes that came in, in the order they came, and acknowledges each once it is done.
#include "varnhost/commands/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "varnhost/commands/pass.h"
#include "varnhost/commands/script.h"
#include "varnhost/core/bus.h"
#include "varnhost/core/channels.h"
#include "varnhost/core/driver.h"
#include "varnhost/core/host.h"
#include "varnhost/core/settingsstore.h"
#include "varnhost/core/trap.h"
#include "varnhost/sim/boards.h"
#include "varnhost/views/servemap.h"

namespace varnhost {

namespace link {

bool WriteFrame(int fd, Frame frame, const void* payload, uint32_t bytes) {
  std::vector<uint8_t> data(sizeof(Head) + bytes);
  const Head head{frame, bytes};
  std::memcpy(data.data(), &head, sizeof head);
  if (bytes > 0) std::memcpy(data.data() + sizeof head, payload, bytes);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool Reader::Fill(int fd) {
  uint8_t chunk[65536];
  const ssize_t n = read(fd, chunk, sizeof chunk);
  if (n < 0 && errno == EINTR) return true;  // a signal: the caller looks at why
  if (n <= 0) return false;
  buffer_.insert(buffer_.end(), chunk, chunk + n);
  return true;
}

bool Reader::Next(Frame& frame, std::vector<uint8_t>& payload) {
  if (broken_ || buffer_.size() < sizeof(Head)) return false;
  Head head;
  std::memcpy(&head, buffer_.data(), sizeof head);
  if (head.bytes > kMaxPayload) {
    broken_ = true;
    return false;
  }
  if (buffer_.size() < sizeof head + head.bytes) return false;
  frame = head.frame;
  payload.assign(buffer_.begin() + sizeof head, buffer_.begin() + long(sizeof head + head.bytes));
  buffer_.erase(buffer_.begin(), buffer_.begin() + long(sizeof head + head.bytes));
  return true;
}

}  // namespace link

namespace {

volatile sig_atomic_t g_stop = 0;
sigset_t StopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  return stops;
}

// SIGINT or SIGTERM: the run ends, and a driver call in progress ends as soon as that is safe.
void OnStop(int, siginfo_t*, void* context) {
  g_stop = 1;
  StopDriverCalls(context);
}

std::vector<uint8_t> ArchiveBytes(const varn::OwnerArchive& archive) {
  const uint8_t* data = archive.bytes.GetData();
  return data == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(data, data + archive.GetSize());
}

// Every entry-point call and bus event, a line of JSON each, appended to the trace file. With a size
// cap the file becomes FILE.1 (one old file kept) when the next line would take it past the cap. A
// write that fails is taken back to the last whole line, and the run told so.
class Trace {
 public:
  Trace(const std::string& path, uint64_t maxBytes) : path_(path), maxBytes_(maxBytes) {
    if (path.empty()) return;
    Open();
  }
  ~Trace() {
    if (fd_ >= 0) close(fd_);
  }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  void Call(const char* name, int result, const std::vector<BusEvent>& events, const std::string& command) {
    if (fd_ < 0 || broken_) return;
    std::vector<std::string> lines;
    for (const BusEvent& e : events) lines.push_back(BusEventJson(e).dump() + "\n");
    nlohmann::ordered_json call{{"call", name}, {"result", result}, {"t_ms", double(MonotonicMicros() - start_) / 1e3}};
    if (!command.empty()) call["command"] = command;
    lines.push_back(call.dump() + "\n");
    off_t end = lseek(fd_, 0, SEEK_END);  // where this call's lines start in the file
    uint64_t size = end > 0 ? uint64_t(end) : 0;
    std::string text;
    for (const std::string& line : lines) {
      if (maxBytes_ > 0 && size + text.size() > 0 && size + text.size() + line.size() > maxBytes_) {
        Append(text, end);
        Rotate();
        end = 0;
        size = 0;
        text.clear();
      }
      text += line;
    }
    Append(text, end);
  }

 private:
  void Open() {
    fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw std::runtime_error("cannot open the trace file " + path_ + ": " + std::strerror(errno));
  }

  // The full file becomes FILE.1 (an older FILE.1 goes) and a new FILE is begun.
  void Rotate() {
    close(fd_);
    fd_ = -1;
    if (rename(path_.c_str(), (path_ + ".1").c_str()) != 0) {
      broken_ = true;
      throw std::runtime_error("cannot move the trace file " + path_ + " to " + path_ + ".1: " + std::strerror(errno));
    }
    Open();
  }

  // Appends whole lines; on a failure the file is cut back to where the call's lines began.
  void Append(const std::string& text, off_t end) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const std::string why = n < 0 ? std::strerror(errno) : std::strerror(ENOSPC);
        if (end >= 0 && ftruncate(fd_, end) != 0) {
        }  // a device or a pipe: nothing to take back
        broken_ = true;
        throw std::runtime_error("cannot write the trace file " + path_ + ": " + why);
      }
      done += size_t(n);
    }
  }

  std::string path_;
  uint64_t maxBytes_ = 0;  // 0: no cap
  int fd_ = -1;
  bool broken_ = false;
  int64_t start_ = MonotonicMicros();
};

// The text of a write command for a channel: whole numbers plainly, others with the digits a
// single holds.
std::string WriteCommandText(uint32_t channel, double value) {
  char number[64];
  std::snprintf(number, sizeof number, "%.9g", value);
  if (std::strchr(number, 'e') != nullptr) std::snprintf(number, sizeof number, "%.12f", value);
  return "VARN_WRITE(" + std::to_string(channel) + "=" + number + ")";
}

std::unique_ptr<sim::BoardModel> Board(const ServeOptions& options) {
  if (options.board.empty()) return nullptr;
  sim::BoardSetup setup;
  setup.base = options.base;
  setup.inputs = options.inputs;
  return sim::MakeBoard(options.board, setup);
}

// Which channels the driver takes a write for beyond its outputs: a fact of the board, the one
// named or, on real ports, the one the file is for.
std::vector<bool> TakesWrite(const std::string& path, const ServeOptions& options, const ChannelList& table) {
  std::string word = options.board;
  if (word.empty())
    if (const auto span = BoardSpanOfFile(path))
      for (const char c : span->board) word += char(std::tolower(static_cast<unsigned char>(c)));
  const sim::BoardType* type = sim::FindBoardType(word);
  std::vector<bool> takes;
  for (const std::string& name : table.names) takes.push_back(sim::TakesWrite(type, name));
  return takes;
}

// The device's settings on file, as the host keeps them: loaded before the first call, and once
// the device is configured, the archive and the texts handed to SvrSetProperty written back
// whenever they change.
class KeptSettings {
 public:
  // readOnly: the files belong to a project that another tool keeps; nothing is written back.
  explicit KeptSettings(const std::string& path, bool readOnly = false) : store_(path), readOnly_(readOnly) {}

  // Into the device's archive, before the first call.
  void Load(varn::OwnerArchive& archive) {
    const auto bytes = store_.LoadArchive();
    if (!bytes) return;
    archive.bytes.SetSize(int(bytes->size()));
    if (!bytes->empty()) std::memcpy(archive.bytes.GetData(), bytes->data(), bytes->size());
    texts_ = store_.LoadTexts(*bytes);
    // An empty archive without texts holds nothing to run on: the device is a new one.
    stored_ = !bytes->empty() || texts_;
    if (store_.TextsStale())
      std::cerr << "varnhost serve: " << store_.TextsPath() << " was kept for other settings than " << store_.Path()
                << " holds: the device runs on the stored settings as they are\n";
  }

  bool Stored() const { return stored_; }
  const std::optional<PropertyTexts>& Texts() const { return texts_; }
  const std::string& Path() const { return store_.Path(); }

  // The texts about to be handed to SvrSetProperty (UTF-8), kept with the archive it leaves.
  void HandingBack(const std::vector<std::string>& names, const std::vector<std::string>& texts) {
    handedBack_ = PropertyTexts{names, texts, {}};
  }
  // A device started on its stored archive without SvrSetProperty.
  void Configured() { configured_ = true; }
  // After each call: once the device is configured, what changed goes to the files.
  void AfterCall(const char* name, const varn::OwnerArchive& archive) {
    if (std::strcmp(name, "SvrSetProperty") == 0) configured_ = true;
    if (!configured_ || failed_ || readOnly_) return;
    failed_ = true;  // until both are written: after a failure nothing more is tried
    const std::vector<uint8_t> bytes = ArchiveBytes(archive);
    store_.SaveArchive(bytes);
    if (handedBack_) {
      handedBack_->archive = bytes;
      store_.SaveTexts(*handedBack_);
      handedBack_.reset();
    }
    failed_ = false;
  }

 private:
  SettingsStore store_;
  bool readOnly_ = false;
  bool stored_ = false;
  std::optional<PropertyTexts> texts_, handedBack_;
  bool configured_ = false, failed_ = false;
};

// A driver call that ended early, said with the call's name; in the start of a device on stored
// settings, with the settings file's too (what the driver cannot run on is refused there).
[[noreturn]] void ThrowEnded(const std::runtime_error& e, const std::string& settingsFile = "") {
  std::string what = e.what();
  if (dynamic_cast<const DriverStopped*>(&e) != nullptr && static_cast<Stop>(g_call.stop) != Stop::OutsidePorts)
    what = std::string(g_call.name) + ": " + what;
  if (!settingsFile.empty()) what = "the settings file " + settingsFile + " cannot be served: " + what;
  throw std::runtime_error(what);
}

// Configured and, when start is set, started. A device whose texts were kept starts as on the
// target: SvrInitDevSet, then the kept texts (with --set in place) handed back through
// SvrSetProperty, which programs the chips of the boards that do it there, then its channel table
// and SvrInitDevRun. Any other is configured as in the configuration environment: a new device with
// the shown texts and --set; a stored archive without texts runs on as stored unless --set is given.
template <class Ch>
ChannelList StartDevice(HostDevice<Ch>& device, KeptSettings& kept, const PropertySets& sets, bool start,
                        const SettledTexts& settled, varn::CArray<int>* enabled) {
  auto handBack = [&](const std::vector<std::string>& names, const std::vector<std::string>& texts) {
    kept.HandingBack(names, texts);
    if (settled) settled(names, texts);
  };
  ChannelList table;
  if (const auto& texts = kept.Texts()) {
    device.InitDevSet();
    varn::BasicCStringArray<Ch> names = HostTexts<Ch>(texts->names), values = HostTexts<Ch>(texts->texts);
    ApplySets(sets, names, values);
    handBack(Utf8Texts(names), Utf8Texts(values));
    device.SetProperty(names, values);
    table = ReadChannelList(device);
    if (start) device.InitDevRun();
  } else {
    const bool setProperties = !kept.Stored() || !sets.empty();
    table = Configure(device, sets, setProperties, setProperties ? SettledTexts(handBack) : settled);
    if (!setProperties) kept.Configured();
    if (start) {
      device.InitDevSet();
      device.InitDevRun();
    }
  }
  if (enabled != nullptr) *enabled = EnableAll(table);
  return table;
}

template <class Ch>
int RunDevice(const DriverLibrary& library, const ServeOptions& options, int inFd, int outFd) {
  using Codec = varnhost::Codec<Ch>;
  Bus bus(Clock::Mode::Real);
  bus.SetBoard(Board(options));
  if (options.hardware) bus.UseRealPorts(std::nullopt);
  Trace trace(options.traceFile, options.traceMaxBytes);
  KeptSettings kept(options.settingsFile, options.underRuntime);
  std::string command;  // of the SvrDevIOCtrl in progress
  // Under a runtime, what a pass waits goes to it whenever that changes: its calls' budget.
  std::optional<uint64_t> passWaits;
  // The device after what its calls report to: however the run ends, its last call is recorded.
  HostDevice<Ch> device(library, bus);
  kept.Load(device.archive);
  device.afterCall = [&](const char* name, int result) {
    std::vector<BusEvent> events = bus.TakeEvents();
    if (options.underRuntime && std::strcmp(name, "SvrCollectDevData") == 0) {
      const uint64_t waited = TallyPass(events).waitedMs;
      if (passWaits != waited) {
        const uint32_t ms = uint32_t(std::min<uint64_t>(waited, UINT32_MAX));
        link::WriteFrame(outFd, link::Frame::Waits, &ms, sizeof ms);  // a broken pipe shows at the values
        passWaits = waited;
      }
    }
    trace.Call(name, result, events, command);
    kept.AfterCall(name, device.archive);
  };

  ChannelList table;
  varn::CArray<int> enabled;
  bool open = true;
  const std::string storedOnly = kept.Stored() && options.sets.empty() ? kept.Path() : "";
  try {
    table = StartDevice(
        device, kept, options.sets, true,
        [&](const std::vector<std::string>& names, const std::vector<std::string>& texts) {
          if (!options.hardware) return;
          // The real ports: the board's own, from the base address it is about to be given.
          const PortRange granted = options.ports ? *options.ports : BoardRange(library.Path(), names, texts);
          GrantPorts(granted, options.allowSystemPorts);
          bus.UseRealPorts(granted);
          std::cerr << "varnhost serve: the real ports " << RangeText(granted) << " granted\n";
        },
        &enabled);
  } catch (const DriverStopped& e) {
    if (!g_stop) ThrowEnded(e, storedOnly);
    open = false;  // a signal ended a call of the start
  } catch (const DriverFault& e) {
    ThrowEnded(e, storedOnly);
  }
  const uint32_t channels = uint32_t(table.names.size());
  if (open) {
    // The kinds as served: a channel the driver takes a write for counts as the output it is.
    const std::vector<bool> takesWrite = TakesWrite(library.Path(), options, table);
    std::vector<int32_t> kinds;
    for (uint32_t i = 0; i < channels; ++i) kinds.push_back(ServedKind(table.kinds[i], takesWrite[i]));
    open = link::WriteFrame(outFd, link::Frame::Ready, kinds.data(), channels * 4);
    const std::vector<uint8_t> ranges =
        EncodeOutputRanges(OutputRanges(options.board, library.Path(), table.names, kinds));
    open = open && link::WriteFrame(outFd, link::Frame::Ranges, ranges.data(), uint32_t(ranges.size()));
    // The names as the driver gives them and each value's unit, for the front ends that show them.
    nlohmann::json names{{"names", nlohmann::json::array()}, {"units", nlohmann::json::array()}};
    for (const ChannelRow& row : ChannelRows(table, options.hardware ? nullptr : sim::FindBoardType(options.board))) {
      names["names"].push_back(row.name);
      names["units"].push_back(row.unit);
    }
    const std::string namesText = names.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    open = open && link::WriteFrame(outFd, link::Frame::Names, namesText.data(), uint32_t(namesText.size()));
    std::cerr << "varnhost serve: " << library.Path() << " (" << FlavourName(library.GetFlavour()) << " build) on "
              << (options.hardware ? std::string("the real ports of this machine")
                                   : "a simulated " + options.board + " board")
              << ", " << channels << " channels, a pass every " << options.cycleMs << " ms\n";
  }

  link::Reader reader;
  link::Frame frame;
  std::vector<uint8_t> payload;
  auto applyWrites = [&] {
    while (!g_stop && reader.Next(frame, payload)) {
      if (frame != link::Frame::Write || payload.size() != 16) continue;
      uint32_t id, channel;
      double value;
      std::memcpy(&id, payload.data(), 4);
      std::memcpy(&channel, payload.data() + 4, 4);
      std::memcpy(&value, payload.data() + 8, 8);
      command = WriteCommandText(channel, value);
      const int32_t result = device.DevIOCtrl(varn::BasicCString<Ch>(Codec::FromUtf8(command)));
      command.clear();
      const uint32_t ack[2] = {id, uint32_t(result)};
      if (!link::WriteFrame(outFd, link::Frame::Ack, ack, sizeof ack)) return false;
    }
    return !reader.Broken();
  };

  const int64_t cycle = int64_t(options.cycleMs) * 1000;
  int64_t next = MonotonicMicros();
  bool saidLate = false;
  // Under a runtime: how late each pass started after its schedule, said at the end.
  constexpr size_t kMaxDrifts = 1 << 20;
  std::vector<float> drifts;
  uint64_t late = 0;
  const sigset_t stops = StopSignals();
  sigset_t unblocked;
  std::vector<uint8_t> values(4 + size_t(channels) * 8);
  try {
    while (open && !g_stop) {
      const int64_t start = MonotonicMicros();
      if (options.underRuntime && drifts.size() < kMaxDrifts) drifts.push_back(float(start - next) / 1e3f);
      device.CollectDevData(enabled);
      const int64_t took = MonotonicMicros() - start;
      const uint32_t micros = uint32_t(std::min<int64_t>(took, UINT32_MAX));
      std::memcpy(values.data(), &micros, 4);
      for (uint32_t i = 0; i < channels; ++i) {
        const double v = int(i) < device.values.GetSize() ? device.values[int(i)] : 0.0;
        std::memcpy(values.data() + 4 + 8 * i, &v, 8);
      }
      if (!link::WriteFrame(outFd, link::Frame::Values, values.data(), uint32_t(values.size()))) break;
      next += cycle;
      // A late pass is said once, then counted (the count is said at the end).
      late += took > cycle;
      if (took > cycle && !saidLate) {
        saidLate = true;
        std::fprintf(stderr,
                     "varnhost serve: a pass took %.1f ms, longer than the cycle of %d ms; the next starts now "
                     "(later ones are counted)\n",
                     double(took) / 1e3, options.cycleMs);
      }
      if (next < MonotonicMicros()) next = MonotonicMicros();
      // Between passes: the writes, as they come, until the next pass is due.
      for (;;) {
        const int64_t left = next - MonotonicMicros();
        pollfd p{inFd, POLLIN, 0};
        const timespec wait{time_t(left > 0 ? left / 1000000 : 0), long(left > 0 ? left % 1000000 * 1000 : 0)};
        // A stop that comes after the look at g_stop still wakes the wait: it is let in only there.
        sigprocmask(SIG_BLOCK, &stops, &unblocked);
        const int ready = g_stop ? 0 : ppoll(&p, 1, &wait, &unblocked);
        const int why = errno;
        sigprocmask(SIG_SETMASK, &unblocked, nullptr);
        if (ready < 0 && why != EINTR) open = false;
        if (ready > 0 && !(reader.Fill(inFd) && applyWrites())) open = false;
        if (!open || g_stop || left <= 0 || ready == 0) break;
      }
    }
  } catch (const DriverStopped& e) {
    if (!g_stop) ThrowEnded(e);  // unless a signal ended the pass or the write in progress
  }
  // The device's end is not cut short: a signal now only confirms it.
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  g_call.interrupted = 0;
  device.ExitDevRun();
  if (const sim::BoardModel* board = bus.Board())
    for (const auto& line : board->Outputs()) std::cerr << "varnhost serve: board: " << line << "\n";
  if (!drifts.empty()) {
    const size_t passes = drifts.size();
    std::sort(drifts.begin(), drifts.end());
    auto at = [&](double p) { return drifts[std::min(passes - 1, size_t(p * double(passes)))]; };
    std::fprintf(stderr,
                 "varnhost serve: %zu passes, %llu longer than the cycle; a pass started after its schedule by "
                 "%.2f ms (median), %.2f ms (99th percentile), %.2f ms at most\n",
                 passes, static_cast<unsigned long long>(late), double(at(0.5)), double(at(0.99)),
                 double(drifts.back()));
  }
  if (drifts.empty() && late > 0)
    std::fprintf(stderr, "varnhost serve: %llu passes took longer than the cycle\n",
                 static_cast<unsigned long long>(late));
  std::cerr << "varnhost serve: stopped" << (g_stop ? " on a signal" : "") << "; the device exited its run\n";
  return 0;
}

template <class Ch>
int PrintMap(const DriverLibrary& library, const ServeOptions& options) {
  Bus bus(Clock::Mode::Virtual);
  bus.SetBoard(Board(options));
  KeptSettings kept(options.settingsFile);  // read only: nothing is written back here
  HostDevice<Ch> device(library, bus);
  kept.Load(device.archive);
  const ChannelList table = StartDevice(device, kept, options.sets, false, nullptr, nullptr);
  device.Release();
  const std::vector<bool> takesWrite = TakesWrite(library.Path(), options, table);
  std::vector<int> served;
  for (size_t i = 0; i < table.kinds.size(); ++i) served.push_back(ServedKind(table.kinds[i], takesWrite[i]));
  const auto ranges = OutputRanges(options.board, library.Path(), table.names, served);
  if (options.mapJson)
    std::cout << RegisterMapJson(library.Path(), table.names, table.kinds, ranges, takesWrite).dump() << "\n";
  else
    PrintRegisterMap(table.names, table.kinds, ranges, std::cout, takesWrite);
  return 0;
}

}  // namespace

int ServeDevice(const std::string& path, const ServeOptions& options, int inFd, int outFd) {
  // Real ports only for a real target and only when asked for; refused before the driver is loaded.
  if (options.hardware) CheckHardwareRequest(path, options.ports, options.allowSystemPorts);
  struct sigaction sa {};
  sa.sa_sigaction = OnStop;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A stop that came while the network side held the signals back is taken from here on.
  const sigset_t stops = StopSignals();
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);
  DriverLibrary library(path);
  InstallTraps(kWatchdogSeconds);
  if (library.GetFlavour() == Flavour::Configuration) return RunDevice<char>(library, options, inFd, outFd);
  return RunDevice<char16_t>(library, options, inFd, outFd);
}

int PrintServeMap(const std::string& path, const ServeOptions& options) {
  DriverLibrary library(path);
  InstallTraps(kWatchdogSeconds);
  if (library.GetFlavour() == Flavour::Configuration) return PrintMap<char>(library, options);
  return PrintMap<char16_t>(library, options);
}

}  // namespace varnhost
