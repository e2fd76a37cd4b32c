// The console's users: DIR/users.json, readable by its owner alone, each user a password hash
// (libsodium's crypto_pwhash_str) and a role. `varnhost project passwd` writes it; the console reads
// it at every login, so a changed password counts at once.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnhost::runtime {

struct UsersError : std::runtime_error {
  using std::runtime_error::runtime_error;
};  // one line, naming the file

enum class Role { Viewer, Operator };  // a viewer reads; an operator also writes and configures
const char* RoleName(Role role);
std::optional<Role> ParseRole(const std::string& text);

struct User {
  std::string name, hash;
  Role role = Role::Viewer;
};

std::string UsersPath(const std::string& projectDir);  // DIR/users.json

// A user name the file takes: [A-Za-z0-9_.-], 1 to 64 characters.
bool ValidUserName(const std::string& name);

// The users of the project; nothing when it has no users file. Refuses (UsersError) a damaged file
// and one that its group or others may read or write.
std::optional<std::vector<User>> LoadUsers(const std::string& projectDir);

// Sets a user's password (and role: given, else the user's own, else viewer), written as one step
// with mode 0600. Returns the role the user has.
Role SetPassword(const std::string& projectDir, const std::string& name, const std::string& password,
                 std::optional<Role> role);

// The user's role when the password is theirs. An unknown user costs as long as a known one.
std::optional<Role> CheckPassword(const std::vector<User>& users, const std::string& name, const std::string& password);

constexpr size_t kMinPasswordLength = 8, kMaxPasswordLength = 1024;

}  // namespace varnhost::runtime
