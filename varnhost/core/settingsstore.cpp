/*
 * Keeps a device's archive bytes and the property texts set on it in two files. Each file is read
 * under a size limit and replaced through a synced temporary file renamed into place.
 * SettingsStore remembers what it last read or wrote (archive_, texts_), so saving unchanged
 * content touches no file. LoadTexts takes the texts file only when the hex archive stored in it
 * equals the archive it is given; otherwise it marks the texts stale. The texts file sits beside
 * the link-resolved archive path, in the real file's folder.
 */
#include "varnhost/core/settingsstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace varnhost {
namespace {

// The directory part of a path: "." for a bare name and "/" for a name directly under the root.
// For example, "/a/b" gives "/a" and "/b" gives "/".
std::string Folder(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

[[noreturn]] void Fail(const std::string& what, const std::string& path, const std::string& why) {
  throw SettingsError(what + " " + path + ": " + why);
}

// A whole file of at most limit bytes; nothing when it does not exist.
std::optional<std::string> ReadWholeFile(const std::string& path, const std::string& what, size_t limit) {
  // Non-blocking, so a FIFO put in its place is refused rather than waited on.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // A missing file is the one case that is no error: callers take it as nothing stored yet.
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    Fail("cannot read " + what, path, std::strerror(errno));
  }
  struct stat st {};
  std::string content;
  std::string why;
  if (fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file";
  } else if (size_t(st.st_size) > limit) {
    why = std::to_string(st.st_size) + " bytes, more than it can hold (" + std::to_string(limit) + ")";
  } else {
    char chunk[65536];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) why = std::strerror(errno);
      // A read error records its reason and a zero read is the end of the file; either way the
      // loop ends.
      if (n <= 0) break;
      content.append(chunk, size_t(n));
      if (content.size() > limit) {
        why = "it grew beyond " + std::to_string(limit) + " bytes while read";
        break;
      }
    }
  }
  // Closed on every path before Fail, which throws.
  close(fd);
  if (!why.empty()) Fail("cannot read " + what, path, why);
  return content;
}

// Two lowercase digits per byte, e.g. {0x0A, 0xFF} gives "0aff"; FromHex reads exactly this form
// back.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Only lowercase digits in pairs: "0aff" gives {0x0A, 0xFF}, while "0AFF" or "abc" give nothing.
// An empty text gives an empty vector.
std::optional<std::vector<uint8_t>> FromHex(const std::string& text) {
  auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]), low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(uint8_t(high << 4 | low));
  }
  return bytes;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes no bytes is reported as ENOSPC, so the caller has an errno to print.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

}  // namespace

std::string FollowLinks(const std::string& path) {
  std::string current = path;
  // At most 40 links are followed; after that the path reached is returned as it stands, so a loop
  // of links ends here.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // A link's lstat size is its target's length, with 4096 used when it reports none. The extra
    // byte shows whether readlink filled the buffer, meaning the target is longer than measured.
    std::string target(size_t(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = readlink(current.c_str(), target.data(), target.size());
    if (n < 0 || size_t(n) >= target.size()) return current;  // changed under us: let open() decide
    target.resize(size_t(n));
    // An absolute target replaces the path; a relative one is taken from the link's folder, e.g.
    // "/etc/dev/a" pointing to "b" gives "/etc/dev/b". A link named without a slash lives in the
    // current folder, so its target is used as given.
    current = target.front() == '/' || current.find('/') == std::string::npos ? target : Folder(current) + "/" + target;
  }
  return current;
}

void ReplaceFile(const std::string& path, const std::string& what, const void* data, size_t size,
                 const std::string& modeOf) {
  // The resolved target is written, so a link stays a link and its file gets the new content.
  const std::string target = FollowLinks(path);
  struct stat old {};
  // When both stat calls run, old ends up holding modeOf's status, whose owner and mode the new
  // file then takes.
  const bool exists = (stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ||
                      (!modeOf.empty() && stat(modeOf.c_str(), &old) == 0 && S_ISREG(old.st_mode));
  // The process number keeps two processes from sharing one temporary, and O_EXCL refuses a file
  // that reappeared after the unlink.
  const std::string temporary = target + ".new." + std::to_string(getpid());
  unlink(temporary.c_str());  // a leftover of an earlier process of the same number
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot write " + what, path, std::strerror(errno));
  if (exists && fchown(fd, old.st_uid, old.st_gid) != 0) {
  }  // only a privileged process may give a file away; the mode is kept regardless
  // The mode is set before any data is written. fsync runs before the rename, so the renamed file
  // already holds its content on disk.
  const bool ok = (!exists || fchmod(fd, old.st_mode & 07777) == 0) && WriteAll(fd, data, size) && fsync(fd) == 0;
  // The first failure's errno is kept; EIO is used when errno is zero, so the message never reads
  // as success.
  int why = ok ? 0 : errno != 0 ? errno : EIO;
  if (close(fd) != 0 && why == 0) why = errno != 0 ? errno : EIO;
  // The rename happens only when writing, syncing and closing all succeeded; otherwise the
  // temporary is removed and the old file is left untouched.
  if (why == 0 && rename(temporary.c_str(), target.c_str()) != 0) why = errno;
  if (why != 0) {
    unlink(temporary.c_str());
    Fail("cannot write " + what, path, std::strerror(why));
  }
  // Syncing the folder makes the rename itself durable. A folder that cannot be opened or synced
  // is passed over, since the new content is already in place.
  const int folder = open(Folder(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
}

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {}

// E.g. "/x/dev.bin" that is no link gives "/x/dev.bin.texts.json".
std::string SettingsStore::TextsPath() const { return FollowLinks(path_) + ".texts.json"; }

std::optional<std::vector<uint8_t>> SettingsStore::LoadArchive() {
  if (path_.empty()) return std::nullopt;
  const auto content = ReadWholeFile(path_, "the settings file", kMaxArchiveBytes);
  if (!content) return std::nullopt;
  // The archive is whole 4-byte words, so a 10-byte file is refused as damaged.
  if (content->size() % 4 != 0)
    Fail("the settings file", path_,
         "damaged: " + std::to_string(content->size()) + " bytes, not a whole number of 4-byte words");
  // Remembered as on file, so SaveArchive can skip writing the same bytes back.
  archive_.assign(content->begin(), content->end());
  archiveOnFile_ = true;
  return archive_;
}

std::optional<PropertyTexts> SettingsStore::LoadTexts(const std::vector<uint8_t>& archive) {
  if (path_.empty()) return std::nullopt;
  const std::string path = TextsPath();
  const auto content = ReadWholeFile(path, "the settings texts", kMaxArchiveBytes);
  if (!content) return std::nullopt;
  PropertyTexts texts;
  std::optional<std::vector<uint8_t>> bytes;
  try {
    const auto doc = nlohmann::json::parse(*content);
    texts.names = doc.at("names").get<std::vector<std::string>>();
    texts.texts = doc.at("texts").get<std::vector<std::string>>();
    bytes = FromHex(doc.at("archive").get<std::string>());
  } catch (const nlohmann::json::exception& e) {
    Fail("the settings texts", path, std::string("damaged: ") + e.what());
  }
  // The hex archive failed to read, or the names and texts differ in count.
  if (!bytes || texts.names.size() != texts.texts.size())
    Fail("the settings texts", path, "damaged: the names, texts and archive do not fit together");
  // Texts set on other archive bytes are not an error: they are left unused, and TextsStale
  // reports it.
  if (*bytes != archive) {
    textsStale_ = true;
    return std::nullopt;
  }
  texts.archive = std::move(*bytes);
  texts_ = texts;  // as on file
  return texts;
}

void SettingsStore::SaveArchive(const std::vector<uint8_t>& archive) {
  // After a missing file archiveOnFile_ is false, so the first save always writes, even an empty
  // archive.
  if (path_.empty() || (archiveOnFile_ && archive == archive_)) return;
  ReplaceFile(path_, "the settings file", archive.data(), archive.size());
  archive_ = archive;
  archiveOnFile_ = true;
}

void SettingsStore::SaveTexts(const PropertyTexts& texts) {
  if (path_.empty() ||
      (texts_ && texts_->names == texts.names && texts_->texts == texts.texts && texts_->archive == texts.archive))
    return;
  const nlohmann::json doc = {{"names", texts.names}, {"texts", texts.texts}, {"archive", Hex(texts.archive)}};
  const std::string text = doc.dump(2) + "\n";
  // A texts file that does not exist yet takes the archive file's mode and owner.
  ReplaceFile(TextsPath(), "the settings texts", text.data(), text.size(), FollowLinks(path_));
  texts_ = texts;
}

}  // namespace varnhost
