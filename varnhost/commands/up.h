// varnhost up DIR: every device of a project in a device process of its own, supervised, and one
// Modbus TCP listener in front of them all, the unit identifier picking the device.
#pragma once

#include <string>

namespace varnhost {

struct UpOptions {
  std::string dir;
  std::string driversDir;  // empty: the folder above the varnhost binary's
  std::string modbus;      // empty: the project's (else 127.0.0.1:1502)
  std::string traceDir;    // a trace per device, DIR/NAME.jsonl, in serve's form
  std::string mqtt;        // the broker's URL in place of the project's [mqtt] url
  std::string http;        // the web console: ADDRESS:PORT or "off" (empty: the project's)
};

// Runs until SIGINT or SIGTERM; SIGHUP reads the project again. Returns the exit status.
int RunUp(const UpOptions& options);

}  // namespace varnhost
