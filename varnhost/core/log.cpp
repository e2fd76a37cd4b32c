#include "varnhost/core/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace varnhost {
namespace {

// Standard error is the journal's stream: JOURNAL_STREAM holds its device and inode.
bool ToJournal() {
  static const bool journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    unsigned long long device = 0, inode = 0;
    return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && fstat(2, &st) == 0 &&
           st.st_dev == device && st.st_ino == inode;
  }();
  return journal;
}

}  // namespace

void LogLine(const std::string& name, const std::string& line, LogLevel level) {
  std::string text = ToJournal() ? "<" + std::to_string(int(level)) + ">" : "";
  text += name + ": " + line + "\n";
  // One write, so lines of several threads never interleave.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(2, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
}

}  // namespace varnhost
