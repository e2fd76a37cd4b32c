// A device's settings kept on file by the host: the archive bytes the driver stores, and beside them
// the property texts last handed to SvrSetProperty. A runtime host passes those texts back at every
// start, since the boards that program their chips do it in SvrSetProperty alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnhost {

struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The file a path stands for: a symbolic link's target (followed to the end), else the path itself.
std::string FollowLinks(const std::string& path);

// Replaces a file's content as one step: a temporary file in the same folder, written and synced,
// renamed over the file, then the folder synced. A link's target is written, and a file that
// exists keeps its mode and owner; a new one takes those of modeOf, if given and there, else 0644
// less the umask. `what` names the file in the error ("the settings file").
void ReplaceFile(const std::string& path, const std::string& what, const void* data, size_t size,
                 const std::string& modeOf = "");

// The property names and value texts (UTF-8) handed to SvrSetProperty, and the archive they left.
struct PropertyTexts {
  std::vector<std::string> names, texts;
  std::vector<uint8_t> archive;
};

class SettingsStore {
 public:
  static constexpr size_t kMaxArchiveBytes = 1 << 20;  // far beyond any board's record

  explicit SettingsStore(std::string path);  // empty: nothing is kept
  bool Keeps() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  std::string TextsPath() const;

  // The stored archive; nothing for a file that does not exist (a new device). Refuses, naming the
  // file, what is not a regular readable file or not a whole number of 4-byte words.
  std::optional<std::vector<uint8_t>> LoadArchive();
  // The texts kept beside the archive, when they were set on these archive bytes. A texts file of
  // other bytes (the archive was replaced since) is not used, and TextsStale() says so. Refuses a
  // damaged one, naming it.
  std::optional<PropertyTexts> LoadTexts(const std::vector<uint8_t>& archive);
  bool TextsStale() const { return textsStale_; }

  // Each written only when it changed.
  void SaveArchive(const std::vector<uint8_t>& archive);
  void SaveTexts(const PropertyTexts& texts);

 private:
  std::string path_;
  std::vector<uint8_t> archive_;  // as on file
  bool archiveOnFile_ = false;
  bool textsStale_ = false;
  std::optional<PropertyTexts> texts_;
};

}  // namespace varnhost
