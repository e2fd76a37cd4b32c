// A Modbus TCP listener: frames requests by their MBAP header, keeps a bounded number of
// connections (the one idle longest makes room for a new client; idle ones are dropped after a
// while) and hands each complete request to a handler with its unit identifier. It knows nothing
// of drivers or boards; what the registers mean is the handler's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "varnhost/core/modbus.h"

namespace varnhost::frontends {

// An address to listen on: an IPv4 address ("127.0.0.1", "localhost") or an IPv6 one in brackets
// ("[::1]"), then a colon and the port.
struct ListenAddress {
  std::string host;  // without the brackets
  int port = 0;
  bool v6 = false;
};
// Throws std::runtime_error with a line for the user when the text is not one.
ListenAddress ParseListenAddress(const std::string& text);
// "127.0.0.1:502", "[::1]:502".
std::string AddressText(const std::string& host, int port, bool v6);
// Loopback only: 127.0.0.0/8 or ::1 (or an IPv4-mapped 127 address).
bool IsLoopback(const ListenAddress& address);

// One request as the listener hands it on: the unit identifier and the PDU (the function code
// and what follows it), whose length already fits its function.
struct ModbusRequest {
  uint8_t unit;
  std::span<const uint8_t> pdu;
};
// The answer's PDU, function code first (an exception: the code | 0x80 and the exception code).
using ModbusHandler = std::function<std::vector<uint8_t>(const ModbusRequest&)>;

std::vector<uint8_t> ExceptionAnswer(uint8_t function, uint8_t code);
bool IsExceptionAnswer(const std::vector<uint8_t>& answer);

// The four tables of the Modbus data model, for answering reads (01 to 04).
struct ModbusTables {
  std::span<const uint8_t> coils, discreteInputs;  // a byte per bit, 0 or 1
  std::span<const uint16_t> holdingRegisters, inputRegisters;
};
// A read's answer from the tables, or exception 02 (beyond a table) or 03 (a count out of bounds).
std::vector<uint8_t> AnswerRead(std::span<const uint8_t> pdu, const ModbusTables& tables);
// The answer to a write once it is done (05, 06: the request itself; 0F, 10: address and count).
std::vector<uint8_t> AnswerWrite(std::span<const uint8_t> pdu);

struct ModbusServerLimits {
  int maxConnections = 256;
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(2)};  // no request for this long: dropped
  std::chrono::milliseconds frameTimeout{500};                     // a frame begun must be complete within this
  std::string logName = "varnhost";                                // the start of its lines on standard error
};

class ModbusServer {
 public:
  ModbusServer(ListenAddress address, ModbusServerLimits limits);
  ~ModbusServer();
  ModbusServer(const ModbusServer&) = delete;
  ModbusServer& operator=(const ModbusServer&) = delete;

  // Binds and listens; throws std::runtime_error that says why (a port in use, one below 1024
  // without root).
  void Listen();
  std::string BoundText() const;  // the address and the port taken ("127.0.0.1:40213")

  // Accepts and serves until stopFd is readable, each connection on a thread of its own.
  void Serve(int stopFd, ModbusHandler handler);
  // Closes the listener and every connection; a request being handled still finishes.
  void Shutdown();
  // Waits for the connections' threads to end; false if some did not within the time.
  bool WaitConnections(std::chrono::milliseconds limit);

  struct State;

 private:
  ListenAddress address_;
  std::shared_ptr<State> state_;
  int listenFd_ = -1;
  int boundPort_ = 0;
};

}  // namespace varnhost::frontends
