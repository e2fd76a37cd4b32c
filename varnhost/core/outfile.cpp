/*
 * Writes a text to a file through a sibling named with a ".partial" suffix, which is renamed over
 * the target only after every byte was written and the descriptor closed. Any failure after the
 * sibling was opened removes it and throws.
 */
#include "varnhost/core/outfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace varnhost {

void WriteWholeFile(const std::string& path, const std::string& text, const std::string& what) {
  const std::string temporary = path + ".partial";
  const std::string message = "cannot write " + what + " " + path;
  const auto fail = [&]() {
    unlink(temporary.c_str());
    throw std::runtime_error(message);
  };
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error(message);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried. A zero or negative count otherwise ends the attempt, so a
    // write that makes no progress cannot loop forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      fail();
    }
    done += size_t(n);
  }
  if (close(fd) != 0) fail();
  if (std::rename(temporary.c_str(), path.c_str()) != 0) fail();
}

}  // namespace varnhost
