// varnhost serve, the network side: every client on a thread of its own, answering reads from the
// values of the last completed pass and handing writes to the device side, replying once applied.
#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "varnhost/commands/serve.h"
#include "varnhost/views/servemap.h"

namespace varnhost {
namespace {

constexpr int kMaxConnections = 256;

struct ListenAddress {
  std::string host;
  int port = 0;
};

ListenAddress ParseListen(const std::string& text) {
  const auto colon = text.rfind(':');
  auto fail = [&](const std::string& why) -> ListenAddress {
    throw std::runtime_error("--listen expects ADDRESS:PORT (an IPv4 address, a port 0 to 65535), got \"" + text +
                             "\"" + why);
  };
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return fail("");
  ListenAddress address{text.substr(0, colon), 0};
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9' || address.port > 65535) return fail("");
    address.port = address.port * 10 + (text[i] - '0');
  }
  if (address.port > 65535) return fail("");
  if (address.host == "localhost") address.host = "127.0.0.1";
  in_addr parsed{};
  if (inet_pton(AF_INET, address.host.c_str(), &parsed) != 1) return fail(": not an IPv4 address");
  return address;
}

// The device side as a child process, its standard input and output the two pipes.
struct DeviceProcess {
  pid_t pid = -1;
  int toDevice = -1, fromDevice = -1;
};

DeviceProcess StartDevice(const std::vector<std::string>& command) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::cout.flush();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot start the device side");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execvp(argv[0], argv.data());
    std::cerr << "varnhost: cannot run " << args[0] << " for the device side\n";
    _exit(2);
  }
  close(in[0]);
  close(out[1]);
  return {pid, in[1], out[0]};
}

int ExitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::cerr << "varnhost serve: the device side ended on signal " << WTERMSIG(status) << "\n";
  return 1;
}

class Server {
 public:
  Server(const ServeOptions& options, std::vector<int> kinds, int toDevice)
      : kinds_(std::move(kinds)), readOnly_(options.readOnly), unit_(options.unit), toDevice_(toDevice) {}

  // From the device side.
  void Publish(const std::vector<double>& values) {
    RegisterImage image = EncodeChannels(values, kinds_.size());
    std::lock_guard lock(mutex_);
    image_ = std::move(image);
    ++generation_;
  }
  void Acknowledge(uint32_t id) {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(id);
    if (it != pending_.end()) it->second = true;
    changed_.notify_all();
  }
  void DeviceGone() {
    std::lock_guard lock(mutex_);
    gone_ = true;
    changed_.notify_all();
  }
  // No more writes reach the device side: it ends after the writes already sent.
  void CloseDevice() {
    std::lock_guard lock(writeMutex_);
    if (toDevice_ >= 0) close(toDevice_);
    toDevice_ = -1;
  }

  bool Admit(int fd) {
    std::lock_guard lock(mutex_);
    if (int(connections_.size()) >= kMaxConnections) return false;
    connections_.insert(fd);
    return true;
  }
  // Ends every connection and waits (a while) for their threads.
  bool EndConnections() {
    std::unique_lock lock(mutex_);
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return connections_.empty(); });
  }

  // One client, on its own thread, until it closes, breaks the protocol or the server stops.
  void Connection(int fd) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", 502);
    const size_t n = kinds_.size();
    modbus_mapping_t* map = modbus_mapping_new(int(n), int(n), int(2 * n), int(2 * n));
    if (ctx != nullptr && map != nullptr) {
      modbus_set_socket(ctx, fd);
      modbus_set_byte_timeout(ctx, 2, 0);  // a frame that stops halfway ends the connection
      const int header = modbus_get_header_length(ctx);
      uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
      uint64_t seen = ~uint64_t(0);
      for (;;) {
        const int length = modbus_receive(ctx, request);
        if (length == 0) continue;
        if (length < 0) break;  // closed, cut off mid-frame, or not a frame
        int sent;
        if (unit_ && request[header - 1] != *unit_) {
          sent = modbus_reply_exception(ctx, request, MODBUS_EXCEPTION_GATEWAY_TARGET);
        } else {
          const WriteDecision decision = DecideWrite(request + header, size_t(length - header), kinds_, readOnly_);
          if (decision.kind == WriteDecision::Kind::Refuse) {
            sent = modbus_reply_exception(ctx, request, unsigned(decision.exception));
          } else if (decision.kind == WriteDecision::Kind::Write) {
            sent = Apply(decision.writes)
                       ? modbus_reply(ctx, request, length, map)
                       : modbus_reply_exception(ctx, request, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
            seen = ~uint64_t(0);  // the reply wrote into the map: the next read takes the last pass again
          } else {
            Refresh(map, seen);
            sent = modbus_reply(ctx, request, length, map);
          }
        }
        if (sent < 0) break;
      }
    }
    if (map != nullptr) modbus_mapping_free(map);
    if (ctx != nullptr) modbus_free(ctx);
    std::lock_guard lock(mutex_);
    close(fd);
    connections_.erase(fd);
    changed_.notify_all();
  }

 private:
  void Refresh(modbus_mapping_t* map, uint64_t& seen) {
    std::lock_guard lock(mutex_);
    if (seen == generation_) return;
    const size_t n = image_.bits.size();
    if (n > 0) {
      std::memcpy(map->tab_bits, image_.bits.data(), n);
      std::memcpy(map->tab_input_bits, image_.bits.data(), n);
      std::memcpy(map->tab_registers, image_.registers.data(), 2 * n * sizeof(uint16_t));
      std::memcpy(map->tab_input_registers, image_.registers.data(), 2 * n * sizeof(uint16_t));
    }
    seen = generation_;
  }

  // Hands the writes to the device side in order and waits until each is applied.
  bool Apply(const std::vector<ChannelWrite>& writes) {
    std::vector<uint32_t> ids;
    {
      std::lock_guard order(writeMutex_);
      for (const ChannelWrite& w : writes) {
        const uint32_t id = nextId_++;
        {
          std::lock_guard lock(mutex_);
          pending_[id] = false;
        }
        ids.push_back(id);
        uint8_t payload[16];
        std::memcpy(payload, &id, 4);
        std::memcpy(payload + 4, &w.channel, 4);
        std::memcpy(payload + 8, &w.value, 8);
        if (toDevice_ < 0 || !link::WriteFrame(toDevice_, link::Frame::Write, payload, sizeof payload)) break;
      }
    }
    std::unique_lock lock(mutex_);
    auto applied = [&] {
      for (uint32_t id : ids)
        if (!pending_[id]) return false;
      return ids.size() == writes.size();
    };
    changed_.wait(lock, [&] { return gone_ || applied(); });
    const bool ok = applied();
    for (uint32_t id : ids) pending_.erase(id);
    return ok;
  }

  const std::vector<int> kinds_;
  const bool readOnly_;
  const std::optional<int> unit_;

  std::mutex mutex_;
  std::condition_variable changed_;
  RegisterImage image_;
  uint64_t generation_ = 0;
  std::map<uint32_t, bool> pending_;
  bool gone_ = false;
  std::set<int> connections_;

  std::mutex writeMutex_;  // the order of writes into the pipe
  int toDevice_;
  uint32_t nextId_ = 0;
};

bool HandleFrame(Server& server, link::Frame frame, const std::vector<uint8_t>& payload, size_t channels) {
  if (frame == link::Frame::Values && payload.size() == 4 + 8 * channels) {
    std::vector<double> values(channels);
    if (channels > 0) std::memcpy(values.data(), payload.data() + 4, 8 * channels);
    server.Publish(values);
    return true;
  }
  if (frame == link::Frame::Ack && payload.size() == 8) {
    uint32_t id;
    std::memcpy(&id, payload.data(), 4);
    server.Acknowledge(id);
  }
  return false;
}

}  // namespace

int ServeNetwork(const ServeOptions& options, const std::vector<std::string>& deviceCommand) {
  const ListenAddress address = ParseListen(options.listen);
  signal(SIGPIPE, SIG_IGN);
  DeviceProcess device = StartDevice(deviceCommand);
  // The channel table, then the first pass: only then are there values to serve.
  link::Reader reader;
  link::Frame frame;
  std::vector<uint8_t> payload;
  std::vector<int> kinds;
  bool ready = false, first = false;
  while (!first) {
    if (!reader.Fill(device.fromDevice) || reader.Broken()) {
      close(device.toDevice);
      const int status = ExitStatus(device.pid);
      return status != 0 ? status : 1;
    }
    while (!first && reader.Next(frame, payload)) {
      if (!ready && frame == link::Frame::Ready) {
        for (size_t i = 0; i + 4 <= payload.size(); i += 4) {
          int32_t kind;
          std::memcpy(&kind, payload.data() + i, 4);
          kinds.push_back(kind);
        }
        ready = true;
      } else if (ready && frame == link::Frame::Values) {
        first = true;
      }
    }
  }
  auto* server = new Server(options, kinds, device.toDevice);  // outlives a connection thread that hangs
  HandleFrame(*server, frame, payload, kinds.size());

  modbus_t* listener = modbus_new_tcp(address.host.c_str(), address.port);
  const int listenFd = listener != nullptr ? modbus_tcp_listen(listener, 64) : -1;
  if (listenFd < 0) {
    const std::string why = std::strerror(errno);
    server->CloseDevice();
    ExitStatus(device.pid);
    throw std::runtime_error("cannot listen on " + options.listen + ": " + why +
                             (address.port < 1024 ? " (a port below 1024 needs root)" : ""));
  }
  sockaddr_in bound{};
  socklen_t boundLength = sizeof bound;
  getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &boundLength);

  // SIGINT and SIGTERM are read from a descriptor, so no thread is interrupted by them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  int gone[2];
  if (signals < 0 || pipe2(gone, O_CLOEXEC) != 0) throw std::runtime_error("cannot set up the signal handling");

  std::thread fromDevice([&, fd = device.fromDevice, channels = kinds.size(), wake = gone[1]]() mutable {
    link::Frame f;
    std::vector<uint8_t> p;
    do {
      while (reader.Next(f, p)) HandleFrame(*server, f, p, channels);
    } while (!reader.Broken() && reader.Fill(fd));
    server->DeviceGone();
    if (write(wake, "x", 1) < 0) {
    }
  });

  std::cout << "varnhost serve: listening on " << address.host << ":" << ntohs(bound.sin_port) << " (Modbus TCP, "
            << kinds.size() << " channels" << (options.readOnly ? ", read-only" : "") << ")" << std::endl;

  pollfd watch[3] = {{listenFd, POLLIN, 0}, {signals, POLLIN, 0}, {gone[0], POLLIN, 0}};
  for (;;) {
    if (poll(watch, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watch[1].revents != 0 || watch[2].revents != 0) break;
    if (watch[0].revents & POLLIN) {
      const int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int on = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      setsockopt(client, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      const timeval sendLimit{10, 0};  // a client that stops reading its answers is dropped
      setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
      if (!server->Admit(client)) {
        close(client);
        continue;
      }
      std::thread(&Server::Connection, server, client).detach();
    }
  }
  std::cerr << "varnhost serve: stopping\n";
  close(listenFd);
  modbus_free(listener);
  server->CloseDevice();
  fromDevice.join();
  const int status = ExitStatus(device.pid);
  if (server->EndConnections()) delete server;
  return status;
}

}  // namespace varnhost
