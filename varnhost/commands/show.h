// varnhost show: a driver's device information, properties, choices and channels, and what one
// acquisition pass waits with the given property texts (against the simulated board, if one is
// named; else a floating bus).
#pragma once

#include <string>

#include "varnhost/core/configure.h"

namespace varnhost {

struct ShowOptions {
  std::string board;
  PropertySets sets;
  bool json = false;         // one JSON document for programs
  std::string markdownPath;  // where the board sheet goes, if anywhere
};
int ShowDriver(const std::string& path, const ShowOptions& options = {});

}  // namespace varnhost
