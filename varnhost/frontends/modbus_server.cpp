/*
 * Serves Modbus TCP. Listen binds the address, and Serve accepts clients until its stop descriptor
 * stirs, admitting each into the shared State under a connection limit and running a Session for
 * it on a detached thread. A Session reads frames off the stream and finds its place again after a
 * length no request has. It gives well-formed PDUs of served functions to the handler and writes
 * each answer under the request's transaction and unit. State is held by shared_ptr in the server
 * and in each thread, so it outlives the server while threads run; Shutdown ends them and
 * WaitConnections waits for the last.
 */
#include "varnhost/frontends/modbus_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "varnhost/core/log.h"

namespace varnhost::frontends {
namespace {

using Clock = std::chrono::steady_clock;

// Example: a read request has length 6, the unit and a 5-byte PDU, so its whole frame is 12 bytes.
constexpr size_t kHeader = 6;         // transaction, protocol and length: the length counts what follows
constexpr uint16_t kMaxLength = 254;  // the unit and the longest PDU (253 bytes)
// 2000 bits pack into 250 bytes and 125 registers fill 250, so either fits the answer's one-byte
// byte count.
constexpr uint32_t kMaxReadBits = 2000, kMaxReadRegisters = 125;

uint16_t Word(std::span<const uint8_t> bytes, size_t at) { return ModbusWord(&bytes[at]); }

// The functions a handler is given; every other one answers exception 01.
bool Served(uint8_t function) {
  switch (function) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters:
    case kWriteCoil:
    case kWriteRegister:
    case kWriteCoils:
    case kWriteRegisters:
    case kMaskWriteRegister:
    case kReadWriteRegisters: return true;
    default: return false;
  }
}

// The PDU's length is the one its function and its own byte count give.
bool WellFormed(std::span<const uint8_t> pdu) {
  // Example: writing two registers puts byte count 4 at pdu[5], so the PDU is 10 bytes. Read/write
  // registers keeps its count at pdu[9], after four words. Reads and single writes are the
  // function and two words.
  switch (pdu[0]) {
    case kWriteCoils:
    case kWriteRegisters: return pdu.size() >= 6 && pdu.size() == 6u + pdu[5];
    case kMaskWriteRegister: return pdu.size() == 7;
    case kReadWriteRegisters: return pdu.size() >= 10 && pdu.size() == 10u + pdu[9];
    default: return pdu.size() == 5;
  }
}

void Log(const std::string& name, const std::string& line) { LogLine(name, line); }

}  // namespace

ListenAddress ParseListenAddress(const std::string& text) {
  // Returns ListenAddress only so that each error path can read "return fail(...)"; it always
  // throws.
  auto fail = [&](const std::string& why) -> ListenAddress {
    throw std::runtime_error(
        "--listen expects ADDRESS:PORT (an IPv4 address, or an IPv6 address in brackets, and a port 0 to 65535), "
        "got \"" +
        text + "\"" + why);
  };
  ListenAddress address;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return fail("");
    address.host = text.substr(1, close - 1);
    address.v6 = true;
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return fail("");
    address.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (address.host.find(':') != std::string::npos) return fail(": an IPv6 address goes in brackets, as [::1]:502");
  }
  if (address.host.empty() || port.empty() || port.size() > 5) return fail("");
  for (char c : port) {
    if (c < '0' || c > '9') return fail("");
    address.port = address.port * 10 + (c - '0');
  }
  if (address.port > 65535) return fail("");
  if (address.host == "localhost") address.host = "127.0.0.1";
  uint8_t parsed[16];
  if (inet_pton(address.v6 ? AF_INET6 : AF_INET, address.host.c_str(), parsed) != 1)
    return fail(address.v6 ? ": not an IPv6 address" : ": not an IPv4 address");
  return address;
}

std::string AddressText(const std::string& host, int port, bool v6) {
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool IsLoopback(const ListenAddress& address) {
  if (!address.v6) {
    in_addr a{};
    return inet_pton(AF_INET, address.host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, address.host.c_str(), &a) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

std::vector<uint8_t> ExceptionAnswer(uint8_t function, uint8_t code) { return {uint8_t(function | 0x80), code}; }

bool IsExceptionAnswer(const std::vector<uint8_t>& answer) { return !answer.empty() && (answer[0] & 0x80) != 0; }

// Checks in this order: function and size, then count, then range. Address and count are 32 bits,
// so 65535 plus 125 is compared with the table size without wrapping.
std::vector<uint8_t> AnswerRead(std::span<const uint8_t> pdu, const ModbusTables& tables) {
  const uint8_t function = pdu[0];
  if (function < kReadCoils || function > kReadInputRegisters || pdu.size() != 5)
    return ExceptionAnswer(function, kIllegalFunction);
  const uint32_t address = Word(pdu, 1), count = Word(pdu, 3);
  const bool bits = function <= kReadDiscreteInputs;
  if (count < 1 || count > (bits ? kMaxReadBits : kMaxReadRegisters))
    return ExceptionAnswer(function, kIllegalDataValue);
  const size_t size = function == kReadCoils              ? tables.coils.size()
                      : function == kReadDiscreteInputs   ? tables.discreteInputs.size()
                      : function == kReadHoldingRegisters ? tables.holdingRegisters.size()
                                                          : tables.inputRegisters.size();
  if (address + count > size) return ExceptionAnswer(function, kIllegalDataAddress);
  // Bits are packed lowest first: 10 coils give byte count 2, and coil 9 lands in bit 1 of the
  // second byte. Registers go high byte first.
  std::vector<uint8_t> answer = {function, uint8_t(bits ? (count + 7) / 8 : 2 * count)};
  if (bits) {
    const auto table = function == kReadCoils ? tables.coils : tables.discreteInputs;
    answer.resize(2 + answer[1], 0);
    for (uint32_t k = 0; k < count; ++k)
      if (table[address + k] != 0) answer[2 + k / 8] |= uint8_t(1u << (k % 8));
  } else {
    const auto table = function == kReadHoldingRegisters ? tables.holdingRegisters : tables.inputRegisters;
    for (uint32_t k = 0; k < count; ++k) {
      answer.push_back(uint8_t(table[address + k] >> 8));
      answer.push_back(uint8_t(table[address + k] & 0xFF));
    }
  }
  return answer;
}

// Single writes echo the whole request. Other writes echo at most the first five bytes, which for
// kWriteCoils and kWriteRegisters are the function, address and quantity.
std::vector<uint8_t> AnswerWrite(std::span<const uint8_t> pdu) {
  const bool single = pdu[0] == kWriteCoil || pdu[0] == kWriteRegister;
  return std::vector<uint8_t>(pdu.begin(), pdu.begin() + long(single ? pdu.size() : std::min<size_t>(5, pdu.size())));
}

// The mutex guards connections, threads, atLimit and stopping; changed is signalled by each
// Release for WaitConnections.
struct ModbusServer::State {
  struct Connection {
    int fd;
    bool busy = false;        // a request is being handled
    Clock::time_point since;  // of its last answer (or of its start)
  };

  explicit State(ModbusServerLimits l) : limits(std::move(l)) {}

  // A place for a new connection: at the limit the one idle longest is closed for it, unless every
  // one is busy. The first time the limit is reached in a while, one line says so.
  std::shared_ptr<Connection> Admit(int fd) {
    std::lock_guard lock(mutex);
    if (stopping) {
      close(fd);
      return nullptr;
    }
    if (int(connections.size()) >= limits.maxConnections) {
      // The notice is written only on entering the limit. Release clears atLimit once load falls
      // back, so a lasting overload logs one line.
      if (!atLimit)
        Log(limits.logName, "the limit of " + std::to_string(limits.maxConnections) +
                                " connections is reached: a new client now takes the place of the one idle longest");
      atLimit = true;
      auto oldest = connections.end();
      for (auto it = connections.begin(); it != connections.end(); ++it)
        if (!(*it)->busy && (oldest == connections.end() || (*it)->since < (*oldest)->since)) oldest = it;
      // Connections inside a handler call are never chosen; when all are busy, the newcomer is
      // closed and refused.
      if (oldest == connections.end()) {
        close(fd);
        return nullptr;
      }
      shutdown((*oldest)->fd, SHUT_RDWR);  // its thread sees the end and closes it
      // The evicted thread keeps running and stays counted in threads. Its Release finds nothing
      // to remove, but it still closes the descriptor and lowers the count.
      connections.erase(oldest);
    }
    auto connection = std::make_shared<Connection>(Connection{fd, false, Clock::now()});
    connections.push_back(connection);
    // Counted before the thread exists, so WaitConnections cannot see zero between admission and
    // the thread's start; Release undoes this also when no thread could be made.
    ++threads;
    return connection;
  }

  void Release(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex);
    connections.remove(connection);
    close(connection->fd);
    --threads;
    // With a limit of 8, the notice can come again only after connections fall to 6 or fewer.
    if (atLimit && int(connections.size()) <= limits.maxConnections * 3 / 4) atLimit = false;
    changed.notify_all();
  }

  void SetBusy(Connection& connection, bool busy) {
    std::lock_guard lock(mutex);
    connection.busy = busy;
    connection.since = Clock::now();
  }

  const ModbusServerLimits limits;
  ModbusHandler handler;

  std::mutex mutex;
  std::condition_variable changed;
  std::list<std::shared_ptr<Connection>> connections;
  // Can exceed connections.size(): an evicted connection leaves the list at once, but its thread
  // runs until it sees the shutdown.
  int threads = 0;
  bool atLimit = false;
  bool stopping = false;
};

namespace {

// One client's connection: its frames read off the stream one after the other and answered in turn.
class Session {
 public:
  // Both references stay valid because RunConnection holds both objects by shared_ptr for the
  // session's whole life. The idle clock starts at construction.
  Session(ModbusServer::State& state, ModbusServer::State::Connection& connection)
      : state_(state), connection_(connection), lastRequest_(Clock::now()) {}

  // Late means a frame stopped halfway past its deadline: its bytes are dropped and reading goes
  // on. Closed or Idle end the session, and RunConnection then releases the connection.
  void Run() {
    for (;;) {
      const Got got = Step();
      if (got == Got::Late) {
        buffer_.clear();  // a frame that stopped halfway is dropped; the next starts afresh
        at_ = 0;
      } else if (got != Got::Enough) {
        return;
      }
    }
  }

 private:
  enum class Got { Enough, Closed, Late, Idle };

  // Bytes before at_ are consumed. Fill erases them before appending, and Consume empties the
  // buffer once nothing is left.
  size_t Size() const { return buffer_.size() - at_; }
  uint8_t Byte(size_t i) const { return buffer_[at_ + i]; }
  uint16_t WordAt(size_t i) const { return ModbusWord(&buffer_[at_ + i]); }
  void Consume(size_t n) {
    at_ += n;
    if (at_ >= buffer_.size()) {
      buffer_.clear();
      at_ = 0;
    }
    frameDeadline_ = Clock::now() + state_.limits.frameTimeout;  // for what is left: the next frame
  }

  // At least n bytes: with nothing in hand it waits as long as a connection may stay idle, within
  // a frame until the frame's time is up.
  Got Fill(size_t n) {
    while (Size() < n) {
      const auto now = Clock::now();
      const bool inFrame = Size() > 0;
      // lastRequest_ is renewed only by Dispatch, so frames that are dropped do not keep a
      // connection from going idle.
      const auto until = inFrame ? frameDeadline_ : lastRequest_ + state_.limits.idleTimeout;
      if (now >= until) return inFrame ? Got::Late : Got::Idle;
      // The wait is rounded up to whole milliseconds so poll never wakes just short of the
      // deadline and spins. It is capped at INT_MAX for poll's int timeout, and an interrupted or
      // timed-out poll tests the deadline again.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd p{connection_.fd, POLLIN, 0};
      const int ready = poll(&p, 1, int(std::min<int64_t>(wait, INT_MAX)));
      if (ready < 0 && errno != EINTR) return Got::Closed;
      if (ready <= 0) continue;
      uint8_t chunk[4096];
      const ssize_t got = recv(connection_.fd, chunk, sizeof chunk, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return Got::Closed;
      if (!inFrame) frameDeadline_ = Clock::now() + state_.limits.frameTimeout;
      if (at_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + long(at_));
        at_ = 0;
      }
      buffer_.insert(buffer_.end(), chunk, chunk + got);
    }
    return Got::Enough;
  }

  // Reads one frame and answers it, or drops it.
  Got Step() {
    if (const Got got = Fill(kHeader); got != Got::Enough) return got;
    const uint16_t protocol = WordAt(2), length = WordAt(4);
    // Lengths 2 to 254 cover the unit plus a PDU of 1 to 253 bytes, so Dispatch always has a
    // function byte.
    if (length >= 2 && length <= kMaxLength) {
      if (const Got got = Fill(kHeader + length); got != Got::Enough) return got;
      if (protocol == 0 && !Dispatch()) return Got::Closed;  // any other protocol: dropped
      Consume(kHeader + length);
      return Got::Enough;
    }
    // A write of more coils or registers than a request may carry still frames by its byte count:
    // it is refused, not dropped.
    if (protocol == 0 && length > kMaxLength && length <= kMaxLength + 8) {
      // Thirteen bytes reach the byte count at offset 12. Example: 250 data bytes give length 7 +
      // 250 = 257; a byte count of at most 255 is why lengths stop at kMaxLength + 8, which is
      // 262.
      if (const Got got = Fill(13); got != Got::Enough) return got;
      const uint8_t function = Byte(7);
      if ((function == kWriteCoils || function == kWriteRegisters) && 7u + Byte(12) == length) {
        if (const Got got = Fill(kHeader + length); got != Got::Enough) return got;
        // Sent before Consume, since Send copies the transaction and unit from the frame still in
        // hand.
        if (!Send(ExceptionAnswer(function, kIllegalDataValue))) return Got::Closed;
        Consume(kHeader + length);
        return Got::Enough;
      }
    }
    // A length no request has: where the frame ends is unknown, so what follows is dropped up to
    // the next header a request can have.
    Consume(kHeader);
    return Resync();
  }

  // When a header is found, Run calls Step on it again. Where none starts, one byte is dropped.
  // When too few bytes are in hand to tell, Fill waits for them, and a wait that runs out ends as
  // Late.
  Got Resync() {
    for (;;) {
      const int found = Candidate();
      if (found == kHere) return Got::Enough;
      if (found == kNotHere) {
        Consume(1);
      } else if (const Got got = Fill(size_t(found)); got != Got::Enough) {
        return got;
      }
    }
  }

  // Whether a request starts here: protocol 0, a function it serves and the length that function
  // gives; else how many bytes it takes to tell.
  static constexpr int kHere = 0, kNotHere = -1;
  // Eight bytes reach the function at offset 7. Reads and single writes have length 6, mask write
  // 8, multiple writes 7 plus the count at 12, and read/write registers 11 plus the count at 16.
  // So those last two need 13 or 17 bytes in hand.
  int Candidate() const {
    if (Size() < 8) return 8;
    if (WordAt(2) != 0) return kNotHere;
    const uint16_t length = WordAt(4);
    auto fits = [](bool yes) { return yes ? kHere : kNotHere; };
    switch (Byte(7)) {
      case kReadCoils:
      case kReadDiscreteInputs:
      case kReadHoldingRegisters:
      case kReadInputRegisters:
      case kWriteCoil:
      case kWriteRegister: return fits(length == 6);
      case kMaskWriteRegister: return fits(length == 8);
      case kWriteCoils:
      case kWriteRegisters: return Size() < 13 ? 13 : fits(length == 7u + Byte(12) && length <= kMaxLength);
      case kReadWriteRegisters: return Size() < 17 ? 17 : fits(length == 11u + Byte(16) && length <= kMaxLength);
      default: return kNotHere;
    }
  }

  // The whole frame is in hand: the PDU to the handler, or an exception for a function it is not
  // given or a PDU whose length does not fit its function.
  bool Dispatch() {
    // The PDU follows the 6-byte header and the unit; the length counts the unit, hence the minus
    // one.
    const std::span<const uint8_t> pdu(buffer_.data() + at_ + kHeader + 1, WordAt(4) - 1u);
    std::vector<uint8_t> answer;
    if (!Served(pdu[0])) {
      answer = ExceptionAnswer(pdu[0], kIllegalFunction);
    } else if (!WellFormed(pdu)) {
      answer = ExceptionAnswer(pdu[0], kIllegalDataValue);
    } else {
      // Marked busy so that Admit never evicts a connection while its request is being answered.
      state_.SetBusy(connection_, true);
      answer = state_.handler(ModbusRequest{Byte(6), pdu});
      state_.SetBusy(connection_, false);
    }
    lastRequest_ = Clock::now();
    // An empty answer sends nothing and keeps the connection; false comes only from a failed send.
    return answer.empty() || Send(answer);
  }

  // The answer to the frame in hand, under its transaction and unit.
  bool Send(const std::vector<uint8_t>& pdu) {
    // The transaction bytes are copied, the protocol is 0, and the length is the PDU plus the
    // unit. A 2-byte exception answer gives length 3 and a 9-byte frame.
    std::vector<uint8_t> frame = {
        Byte(0), Byte(1), 0, 0, uint8_t((pdu.size() + 1) >> 8), uint8_t((pdu.size() + 1) & 0xFF), Byte(6)};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    for (size_t done = 0; done < frame.size();) {
      // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. The SO_SNDTIMEO set in
      // Serve makes a send stalled for ten seconds fail.
      const ssize_t n = send(connection_.fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // gone, or it stopped reading its answers
      done += size_t(n);
    }
    return true;
  }

  ModbusServer::State& state_;
  ModbusServer::State::Connection& connection_;
  std::vector<uint8_t> buffer_;
  size_t at_ = 0;
  Clock::time_point lastRequest_, frameDeadline_;
};

void RunConnection(std::shared_ptr<ModbusServer::State> state,
                   std::shared_ptr<ModbusServer::State::Connection> connection) {
  // The shared_ptrs passed by value keep State and Connection alive on this thread, even after the
  // server is gone or the connection was evicted.
  Session(*state, *connection).Run();
  state->Release(connection);
}

}  // namespace

ModbusServer::ModbusServer(ListenAddress address, ModbusServerLimits limits)
    : address_(std::move(address)), state_(std::make_shared<State>(std::move(limits))) {}

ModbusServer::~ModbusServer() {
  if (listenFd_ >= 0) close(listenFd_);
}

void ModbusServer::Listen() {
  const std::string text = AddressText(address_.host, address_.port, address_.v6);
  auto fail = [&](int error) {
    throw std::runtime_error("cannot listen on " + text + ": " + std::strerror(error) +
                             (error == EACCES && address_.port < 1024 ? " (a port below 1024 needs root)" : ""));
  };
  sockaddr_storage storage{};
  socklen_t size;
  if (address_.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(address_.port));
    inet_pton(AF_INET6, address_.host.c_str(), &a->sin6_addr);
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(address_.port));
    inet_pton(AF_INET, address_.host.c_str(), &a->sin_addr);
    size = sizeof *a;
  }
  listenFd_ = socket(address_.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) fail(errno);
  const int on = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&storage), size) != 0 || listen(listenFd_, 64) != 0) fail(errno);
  sockaddr_storage bound{};
  socklen_t boundSize = sizeof bound;
  // With port 0 the system picks the port; getsockname reveals it for BoundText.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &boundSize);
  boundPort_ = ntohs(address_.v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

std::string ModbusServer::BoundText() const { return AddressText(address_.host, boundPort_, address_.v6); }

void ModbusServer::Serve(int stopFd, ModbusHandler handler) {
  // Stored before any connection thread starts, so the threads read it without the mutex.
  state_->handler = std::move(handler);
  pollfd watch[2] = {{listenFd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
  bool saidOutOfDescriptors = false;
  for (;;) {
    if (poll(watch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watch[1].revents != 0) return;
    if ((watch[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Running out of descriptors or memory is logged once, until an accept succeeds again. The
      // 100 ms wait on the stop descriptor keeps the loop from spinning on a listening socket that
      // stays readable, and it still heeds a stop. Other accept errors are retried at once.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (!saidOutOfDescriptors)
          Log(state_->limits.logName, std::string("cannot take a new connection: ") + std::strerror(errno));
        saidOutOfDescriptors = true;
        poll(&watch[1], 1, 100);  // the client waits in the backlog meanwhile
      }
      continue;
    }
    saidOutOfDescriptors = false;
    const int on = 1;
    // No delay, so small answers leave at once; keepalive notices peers that vanished without
    // closing.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    const timeval sendLimit{10, 0};  // a client that stops reading its answers is dropped
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    auto connection = state_->Admit(fd);
    if (!connection) continue;
    try {
      std::thread(RunConnection, state_, connection).detach();
    } catch (const std::system_error&) {
      // With no thread to run it, Release closes the descriptor and takes back the count made by
      // Admit.
      state_->Release(connection);
    }
  }
}

// Sets stopping under the lock so Admit refuses what Serve still accepts. It shuts every
// connection down so that its thread's poll and recv see the end and leave through Release. It
// does not wait for them.
void ModbusServer::Shutdown() {
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  for (const auto& connection : state_->connections) shutdown(connection->fd, SHUT_RDWR);
}

bool ModbusServer::WaitConnections(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->threads == 0; });
}

}  // namespace varnhost::frontends
