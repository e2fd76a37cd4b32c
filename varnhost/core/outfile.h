// A file written whole or not at all: into a temporary file beside it, then renamed over it, so a
// full disk or a failed write never leaves half a file where the old one was.
#pragma once

#include <string>

namespace varnhost {

// Throws std::runtime_error "cannot write <what> <path>" when the text cannot be written.
void WriteWholeFile(const std::string& path, const std::string& text, const std::string& what);

}  // namespace varnhost
