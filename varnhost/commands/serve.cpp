// varnhost serve, the device side: the one thread that calls the driver. Between passes it applies
// the writes that came in, in the order they came, and acknowledges each once it is done.
#include "varnhost/commands/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "varnhost/commands/script.h"
#include "varnhost/core/bus.h"
#include "varnhost/core/driver.h"
#include "varnhost/core/host.h"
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
void OnStop(int) { g_stop = 1; }

std::vector<uint8_t> ArchiveBytes(const varn::OwnerArchive& archive) {
  const uint8_t* data = archive.bytes.GetData();
  return data == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(data, data + archive.GetSize());
}

[[noreturn]] void FileError(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// The settings archive on file: read once at the start, written back whenever the device's changes,
// through a new file renamed over the old one, so a crash leaves the old archive or the new one.
class SettingsFile {
 public:
  explicit SettingsFile(std::string path) : path_(std::move(path)) {}

  // True when the file held settings: the device then runs on them.
  bool LoadInto(varn::OwnerArchive& archive) {
    if (path_.empty()) return false;
    std::ifstream in(path_, std::ios::binary);
    if (in) {
      stored_.assign(std::istreambuf_iterator<char>(in), {});
      if (in.bad()) FileError("cannot read the settings file", path_);
      archive.bytes.SetSize(int(stored_.size()));
      if (!stored_.empty()) std::memcpy(archive.bytes.GetData(), stored_.data(), stored_.size());
    } else if (errno != ENOENT) {
      FileError("cannot read the settings file", path_);
    }
    loaded_ = true;
    return !stored_.empty();
  }

  void SaveIfChanged(const varn::OwnerArchive& archive) {
    if (path_.empty() || !loaded_) return;
    std::vector<uint8_t> bytes = ArchiveBytes(archive);
    if (bytes == stored_) return;
    const std::string temporary = path_ + ".new." + std::to_string(getpid());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) FileError("cannot write the settings file", temporary);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fd);
        unlink(temporary.c_str());
        FileError("cannot write the settings file", temporary);
      }
      done += size_t(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0 || rename(temporary.c_str(), path_.c_str()) != 0) {
      unlink(temporary.c_str());
      FileError("cannot write the settings file", path_);
    }
    const auto slash = path_.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
    stored_ = std::move(bytes);
  }

 private:
  std::string path_;
  std::vector<uint8_t> stored_;
  bool loaded_ = false;
};

// Every entry-point call and bus event, a line of JSON each, appended to the trace file.
class Trace {
 public:
  explicit Trace(const std::string& path) {
    if (path.empty()) return;
    file_ = std::fopen(path.c_str(), "a");
    if (file_ == nullptr) FileError("cannot open the trace file", path);
  }
  ~Trace() {
    if (file_ != nullptr) std::fclose(file_);
  }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  void Call(const char* name, int result, const std::vector<BusEvent>& events, const std::string& command) {
    if (file_ == nullptr) return;
    std::string text;
    for (const BusEvent& e : events) text += BusEventJson(e).dump() + "\n";
    nlohmann::ordered_json call{{"call", name}, {"result", result}, {"t_ms", double(MonotonicMicros() - start_) / 1e3}};
    if (!command.empty()) call["command"] = command;
    text += call.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
  }

 private:
  std::FILE* file_ = nullptr;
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

template <class Ch>
int RunDevice(const DriverLibrary& library, const ServeOptions& options, int inFd, int outFd) {
  using Codec = varnhost::Codec<Ch>;
  Bus bus(Clock::Mode::Real);
  bus.SetBoard(Board(options));
  if (options.hardware) bus.UseRealPorts(std::nullopt);
  HostDevice<Ch> device(library, bus);
  SettingsFile settings(options.settingsFile);
  const bool stored = settings.LoadInto(device.archive);
  Trace trace(options.traceFile);
  std::string command;  // of the SvrDevIOCtrl in progress
  device.afterCall = [&](const char* name, int result) {
    trace.Call(name, result, bus.TakeEvents(), command);
    settings.SaveIfChanged(device.archive);
  };

  ChannelList table;
  varn::CArray<int> enabled = ConfigureAndStart(
      device, options.sets, &table, !stored || !options.sets.empty(),
      [&](const std::vector<std::string>& names, const std::vector<std::string>& texts) {
        if (!options.hardware) return;
        // The real ports: the board's own, from the base address it is about to be given.
        const PortRange granted = options.ports ? *options.ports : BoardRange(library.Path(), names, texts);
        GrantPorts(granted, options.allowSystemPorts);
        bus.UseRealPorts(granted);
        std::cerr << "varnhost serve: the real ports " << RangeText(granted) << " granted\n";
      });
  const uint32_t channels = uint32_t(table.names.size());
  const std::vector<int32_t> kinds(table.kinds.begin(), table.kinds.end());
  if (!link::WriteFrame(outFd, link::Frame::Ready, kinds.data(), channels * 4)) return 1;
  const std::vector<uint8_t> ranges =
      EncodeOutputRanges(OutputRanges(options.board, library.Path(), table.names, table.kinds));
  if (!link::WriteFrame(outFd, link::Frame::Ranges, ranges.data(), uint32_t(ranges.size()))) return 1;
  std::cerr << "varnhost serve: " << library.Path() << " (" << FlavourName(library.GetFlavour()) << " build) on "
            << (options.hardware ? std::string("the real ports of this machine")
                                 : "a simulated " + options.board + " board")
            << ", " << channels << " channels, a pass every " << options.cycleMs << " ms\n";

  link::Reader reader;
  link::Frame frame;
  std::vector<uint8_t> payload;
  auto applyWrites = [&] {
    while (reader.Next(frame, payload)) {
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
  bool open = true;
  std::vector<uint8_t> values(4 + size_t(channels) * 8);
  while (open && !g_stop) {
    const int64_t start = MonotonicMicros();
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
    if (took > cycle)
      std::fprintf(stderr, "varnhost serve: a pass took %.1f ms, longer than the cycle of %d ms; the next starts now\n",
                   double(took) / 1e3, options.cycleMs);
    if (next < MonotonicMicros()) next = MonotonicMicros();
    // Between passes: the writes, as they come, until the next pass is due.
    for (;;) {
      const int64_t left = next - MonotonicMicros();
      pollfd p{inFd, POLLIN, 0};
      const int ready = poll(&p, 1, left > 0 ? int((left + 999) / 1000) : 0);
      if (ready < 0 && errno != EINTR) open = false;
      if (ready > 0 && !(reader.Fill(inFd) && applyWrites())) open = false;
      if (!open || g_stop || left <= 0 || ready == 0) break;
    }
  }
  device.ExitDevRun();
  if (const sim::BoardModel* board = bus.Board())
    for (const auto& line : board->Outputs()) std::cerr << "varnhost serve: board: " << line << "\n";
  std::cerr << "varnhost serve: stopped" << (g_stop ? " on a signal" : "") << "; the device exited its run\n";
  return 0;
}

template <class Ch>
int PrintMap(const DriverLibrary& library, const ServeOptions& options) {
  Bus bus(Clock::Mode::Virtual);
  bus.SetBoard(Board(options));
  HostDevice<Ch> device(library, bus);
  const bool stored = SettingsFile(options.settingsFile).LoadInto(device.archive);
  const ChannelList table = Configure(device, options.sets, !stored || !options.sets.empty());
  device.Release();
  PrintRegisterMap(table.names, table.kinds, OutputRanges(options.board, library.Path(), table.names, table.kinds),
                   std::cout);
  return 0;
}

}  // namespace

int ServeDevice(const std::string& path, const ServeOptions& options, int inFd, int outFd) {
  // Real ports only for a real target and only when asked for; refused before the driver is loaded.
  if (options.hardware) CheckHardwareRequest(path, options.ports, options.allowSystemPorts);
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  DriverLibrary library(path);
  InstallTraps(60);
  if (library.GetFlavour() == Flavour::Configuration) return RunDevice<char>(library, options, inFd, outFd);
  return RunDevice<char16_t>(library, options, inFd, outFd);
}

int PrintServeMap(const std::string& path, const ServeOptions& options) {
  DriverLibrary library(path);
  InstallTraps(60);
  if (library.GetFlavour() == Flavour::Configuration) return PrintMap<char>(library, options);
  return PrintMap<char16_t>(library, options);
}

}  // namespace varnhost
