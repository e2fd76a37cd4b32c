#include "varnhost/runtime/users.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace varnhost::runtime {
namespace {

void InitSodium() {
  if (sodium_init() < 0) throw UsersError("libsodium cannot start");
}

std::string Hash(const std::string& password) {
  InitSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw UsersError("not enough memory to hash the password");
  // crypto_pwhash_str leaves a NUL-terminated text in out, holding the algorithm, limits and salt,
  // so it converts whole into the returned string.
  return out;
}

// Written to a temporary file of mode 0600 beside it, synced, renamed over it, the folder synced.
void WritePrivate(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  // A leftover temporary from an earlier failed write would make the O_EXCL open fail, so it is
  // removed first; O_NOFOLLOW refuses a symbolic link at that name.
  unlink(temp.c_str());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw UsersError("cannot write " + temp + ": " + std::strerror(errno));
  // open's mode passes through the umask, so fchmod sets 0600 on the open file explicitly.
  bool ok = fchmod(fd, 0600) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    // A write interrupted before writing anything is retried; any other failure, or a write of
    // zero bytes, ends the loop with ok false.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  ok = ok && fsync(fd) == 0;
  // Saved before close can overwrite errno, so the message names the step that failed first.
  const int error = errno;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    // When every step before the rename succeeded, errno is the rename's own; otherwise the saved
    // value is used.
    const int why = ok ? errno : error;
    unlink(temp.c_str());
    throw UsersError("cannot write " + path + ": " + std::strerror(why));
  }
  // Syncing the folder makes the rename itself durable; if the folder cannot be opened the new
  // file is already in place, so nothing is thrown.
  const int dir = open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

}  // namespace

const char* RoleName(Role role) { return role == Role::Operator ? "operator" : "viewer"; }

std::optional<Role> ParseRole(const std::string& text) {
  if (text == "viewer") return Role::Viewer;
  if (text == "operator") return Role::Operator;
  return std::nullopt;
}

std::string UsersPath(const std::string& projectDir) {
  // Relative directories resolve against the working directory and "." or ".." parts fold away:
  // "./demo" from /home gives "/home/demo/users.json".
  return (std::filesystem::absolute(projectDir) / "users.json").lexically_normal().string();
}

bool ValidUserName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

std::optional<std::vector<User>> LoadUsers(const std::string& projectDir) {
  const std::string path = UsersPath(projectDir);
  struct stat info {};
  // lstat sees a symbolic link as itself, so the S_ISREG test below refuses it instead of
  // following it.
  if (lstat(path.c_str(), &info) != 0) {
    // A missing file is "no users" (nullopt), kept apart from a file listing none.
    if (errno == ENOENT) return std::nullopt;
    throw UsersError("cannot read " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) throw UsersError(path + " is not a regular file");
  // Any group or other bit refuses the file: mode 0640 leaves 0040 here and the message shows
  // "0640".
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(info.st_mode & 07777));
    throw UsersError(path + " has mode " + mode + ": its password hashes must be its owner's alone (chmod 600 " + path +
                     ")");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsersError("cannot read " + path);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  std::vector<User> users;
  try {
    const auto doc = nlohmann::json::parse(text);
    for (const auto& [name, entry] : doc.at("users").items()) {
      const auto role = ParseRole(entry.at("role").get<std::string>());
      // This UsersError is not a json exception, so it passes the catch below unchanged.
      if (!ValidUserName(name) || !role) throw UsersError(path + ": the user \"" + name + "\" is not valid");
      users.push_back({name, entry.at("hash").get<std::string>(), *role});
    }
  } catch (const nlohmann::json::exception& e) {
    // Bad JSON, a missing "users", "role" or "hash", or a value of the wrong type all end here as
    // one UsersError.
    throw UsersError(path + " is damaged: " + e.what());
  }
  return users;
}

Role SetPassword(const std::string& projectDir, const std::string& name, const std::string& password,
                 std::optional<Role> role) {
  if (!ValidUserName(name))
    throw std::invalid_argument("the user name \"" + name + "\" is not 1 to 64 of the characters A-Z a-z 0-9 _ . -");
  if (password.size() < kMinPasswordLength || password.size() > kMaxPasswordLength)
    throw std::invalid_argument("a password has " + std::to_string(kMinPasswordLength) + " to " +
                                std::to_string(kMaxPasswordLength) + " characters");
  if (!std::filesystem::is_regular_file(std::filesystem::path(projectDir) / "project.toml"))
    throw std::invalid_argument(projectDir + " holds no project (project.toml)");
  // A damaged or too-open file throws here, so SetPassword never overwrites it; only a missing one
  // starts an empty list.
  std::vector<User> users = LoadUsers(projectDir).value_or(std::vector<User>{});
  auto it = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.name == name; });
  // A new user starts as a viewer, which a given role replaces below.
  if (it == users.end()) it = users.insert(users.end(), User{name, "", Role::Viewer});
  it->hash = Hash(password);
  if (role) it->role = *role;
  nlohmann::json doc = {{"users", nlohmann::json::object()}};
  // The file is rebuilt from the list, so the file's entries are exactly the list's users.
  for (const User& u : users) doc["users"][u.name] = {{"hash", u.hash}, {"role", RoleName(u.role)}};
  WritePrivate(UsersPath(projectDir), doc.dump(2) + "\n");
  // it is still valid: nothing is inserted after the find or insert above.
  return it->role;
}

std::optional<Role> CheckPassword(const std::vector<User>& users, const std::string& name,
                                  const std::string& password) {
  InitSodium();
  // An unknown user is checked against a hash of its own, so the time does not tell who exists.
  static const std::string unknown = Hash("not a password of anyone's");
  const auto it = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.name == name; });
  const std::string& hash = it == users.end() ? unknown : it->hash;
  // A password over kMaxPasswordLength is refused without verifying, so that case returns sooner.
  const bool match = password.size() <= kMaxPasswordLength &&
                     crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  if (!match || it == users.end()) return std::nullopt;
  return it->role;
}

}  // namespace varnhost::runtime
