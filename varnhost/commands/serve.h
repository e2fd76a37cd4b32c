// varnhost serve: a driver's acquisition cycle run continuously, its channels served over Modbus TCP.
//
// Two processes: the network side (this machine's varnhost, with libmodbus) answers the clients;
// the device side (the varnhost build for the driver's machine: this one, the 32-bit one, or the
// ARM one under qemu-arm) owns the driver, calls it from one thread, one entry point at a time, and
// talks to the network side through a pair of pipes in the frames below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varnhost/core/configure.h"
#include "varnhost/core/hardware.h"
#include "varnhost/sim/board.h"

namespace varnhost {

struct ServeOptions {
  std::string board;
  bool hardware = false;           // the real ports of this machine instead of a simulated board
  std::optional<PortRange> ports;  // under --hardware: the ports granted, in place of the board's own
  bool allowSystemPorts = false;   // under --hardware: a range over the PC's own devices is meant
  std::optional<uint32_t> base;
  sim::Inputs inputs;
  PropertySets sets;
  std::string settingsFile;  // the stored archive, read at the start and written back when it changes
  std::string listen = "127.0.0.1:502";
  int cycleMs = 1000;
  bool readOnly = false;
  std::optional<int> unit;     // answer only this unit identifier (else any)
  std::string traceFile;       // every entry-point call and bus event, a line of JSON each
  bool mapJson = false;        // --print-map as one JSON document
  uint64_t traceMaxBytes = 0;  // with a trace file: its size cap (FILE becomes FILE.1), 0 for none
  // Run by a runtime of many devices: the settings files are only read (they belong to the
  // project), a late pass is said once and then counted, and what a pass waits is reported.
  bool underRuntime = false;
};

// The device side: configure, start, then one pass per cycle; the writes that arrive on inFd are
// applied between passes, each acknowledged on outFd. Ends cleanly on SIGINT, SIGTERM or the end
// of inFd. Returns the exit status.
int ServeDevice(const std::string& path, const ServeOptions& options, int inFd, int outFd);

// The register map of the driver's channels, as configured with the options' texts.
int PrintServeMap(const std::string& path, const ServeOptions& options);

// The network side: starts the device side with the given command line, then listens. Only in the
// build of varnhost for this machine.
int ServeNetwork(const ServeOptions& options, const std::vector<std::string>& deviceCommand);

namespace link {

// The frames between the two sides: a head, then `bytes` of payload.
enum class Frame : uint32_t {
  Ready = 1,   // device -> network: int32 kind per channel
  Values = 2,  // device -> network: uint32 pass microseconds, then a double per channel
  Ack = 3,     // device -> network: uint32 write id, int32 SvrDevIOCtrl result
  Write = 4,   // network -> device: uint32 write id, uint32 channel, double value
  Ranges = 5,  // device -> network, after Ready: what each output can give (EncodeOutputRanges)
  Waits = 6,   // device -> network, under a runtime: uint32 milliseconds a pass waits, when it changes
  Names = 7,   // device -> network, after Ranges: {"names": [...], "units": [...]} as JSON, UTF-8
};
struct Head {
  Frame frame;
  uint32_t bytes;
};
constexpr uint32_t kMaxPayload = 1u << 20;

bool WriteFrame(int fd, Frame frame, const void* payload, uint32_t bytes);

// Collects bytes from a pipe and hands out whole frames.
class Reader {
 public:
  // Reads what is there (blocking until something is); false at the end of the pipe or on an error.
  bool Fill(int fd);
  // The next whole frame, if one is in.
  bool Next(Frame& frame, std::vector<uint8_t>& payload);
  bool Broken() const { return broken_; }

 private:
  std::vector<uint8_t> buffer_;
  bool broken_ = false;
};

}  // namespace link
}  // namespace varnhost
