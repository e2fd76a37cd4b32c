/*
 * Serves the browser console over cpp-httplib: embedded pages and assets, a JSON API for devices,
 * writes, project edits, board sheets and history trends, and a server-sent event stream of
 * passes, states and table changes. Every request first passes Gate, which adds security headers,
 * refuses all but the stylesheet while the project has no users, checks the Origin of changes,
 * requires a session cookie outside the login page, and requires the session's CSRF token on any
 * change; handlers needing operator rights then call Operator. Project edits run this program as a
 * child `varnhost project` process and then call the reload callback. The public class is used as
 * construct, Bind, Serve with a runtime, then Stop, while the On* observer calls feed Publish.
 */
#include "varnhost/frontends/web_console.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "varnhost/core/log.h"
#include "varnhost/core/otherbuild.h"
#include "varnhost/core/subprocess.h"
#include "varnhost/frontends/modbus_server.h"
#include "varnhost/runtime/history.h"
#include "varnhost/runtime/project.h"
#include "varnhost/runtime/users.h"

namespace varnhost::frontends {
namespace {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using runtime::Role;

// The pages, scripts and styles, and uPlot from the npm registry, embedded at build time.
struct Asset {
  const char* path;
  const char* type;
  const unsigned char* data;
  size_t size;
};
#include "varn/web_assets.inc"

// Linear search over the embedded table; null when no asset has exactly this path.
const Asset* FindAsset(const std::string& path) {
  for (const Asset& asset : kWebAssets)
    if (path == asset.path) return &asset;
  return nullptr;
}

constexpr const char* kCookie = "varn_session";
// A session unused for longer than this is removed the next time any session is looked up.
constexpr auto kSessionIdle = std::chrono::hours(8);
// Published events beyond this count are dropped oldest first; a stream that falls that far behind
// skips the lost ones.
constexpr size_t kKeptEvents = 4096;
// Set as the server's largest accepted request body in Bind.
constexpr int kMaxSetupBody = 64 * 1024;

// Returns 2 * bytes lowercase hex characters: the buffer has one extra byte for the NUL that
// sodium_bin2hex writes, removed by pop_back, so 32 bytes give a 64-character token.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();
  return hex;
}

bool SameSecret(const std::string& a, const std::string& b) {
  // Compares in time independent of where the texts differ, and never matches an empty text, so an
  // absent cookie or header cannot equal anything.
  return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Send(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), "application/json");
}

void Fail(httplib::Response& res, int status, const std::string& why) { Send(res, status, {{"error", why}}); }

// A finite number from JSON, else nothing.
std::optional<double> Number(const json& value) {
  if (!value.is_number()) return std::nullopt;
  const double v = value.get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// This varnhost run as a process of its own (the driver code of `varnhost project` never runs in
// the runtime's process).
using Ran = ProcessResult;
// Runs SelfPath with the given arguments as argv, returning the child's status and captured
// output.
Ran RunSelf(const std::vector<std::string>& args) {
  std::vector<std::string> argv{SelfPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

// The line a failed `varnhost project` gave, without its program name.
std::string WhyFailed(const Ran& ran) {
  // Keeps the last non-empty stderr line that is not a `varnhost project: warning` line and drops
  // a leading `varnhost: ` (10 characters); for stderr "varnhost project: warning x\nvarnhost: no
  // device pump\n" the result is "no device pump", and with no such line the exit status is
  // reported instead.
  std::string text = ran.err;
  std::string last;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.rfind("varnhost project: warning", 0) != 0) last = line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (last.rfind("varnhost: ", 0) == 0) last = last.substr(10);
  return last.empty() ? "varnhost project ended with status " + std::to_string(ran.status) : last;
}

// Splits the Cookie header at semicolons, skipping spaces, and returns the value of the first pair
// whose name matches exactly: for "a=1; varn_session=ab" it gives "ab", and "" when the name is
// absent.
std::string Cookie(const httplib::Request& req, const std::string& name) {
  const std::string header = req.get_header_value("Cookie");
  size_t at = 0;
  while (at < header.size()) {
    while (at < header.size() && (header[at] == ' ' || header[at] == ';')) ++at;
    const size_t end = header.find(';', at);
    const std::string pair = header.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

// The caller keeps i below Kinds().size(); names and units may be shorter, giving empty text. Only
// kind -2 channels carry a range, with its bounds only when the range is known.
json ChannelJson(const runtime::DeviceProcess& process, size_t i) {
  json entry = {{"index", i},
                {"name", i < process.Names().size() ? process.Names()[i] : ""},
                {"kind", process.Kinds()[i]},
                {"unit", i < process.Units().size() ? process.Units()[i] : ""}};
  if (i < process.Ranges().size() && process.Kinds()[i] == -2) {
    const OutputRange& range = process.Ranges()[i];
    entry["range"] = {{"text", range.Text()}, {"known", range.known}};
    if (range.known) {
      entry["range"]["low"] = range.low;
      entry["range"]["high"] = range.high;
      entry["range"]["top_included"] = range.topIncluded;
    }
  }
  return entry;
}

json StatusJson(const runtime::DeviceStatus& status) {
  json doc = {{"state", runtime::DeviceStateName(status.state)},
              {"restarts", status.restarts},
              {"pid", status.pid},
              {"passes", status.passes},
              {"late", status.late},
              {"last_end", status.lastEnd}};
  // Measured on the steady clock, so this is an age in milliseconds, not a wall-clock time.
  if (status.lastPass)
    doc["last_pass_ms_ago"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - *status.lastPass).count();
  if (status.age) doc["age_ms"] = status.age->count();
  return doc;
}

// Values as JSON: NaN and infinities (a driver may give them) as null.
json ValuesJson(const std::vector<double>& values) {
  json list = json::array();
  for (const double v : values) list.push_back(std::isfinite(v) ? json(v) : json(nullptr));
  return list;
}

}  // namespace

struct WebConsole::Impl {
  WebConsoleOptions options;
  std::unique_ptr<httplib::Server> server;
  std::string url;
  runtime::Runtime* runtime = nullptr;
  std::thread thread;
  std::atomic<bool> stopping{false};
  // Set in Bind when TLS is used; it chooses the https origin Gate expects and adds Secure to the
  // cookie.
  bool secure = false;

  // Sessions, by token.
  struct Session {
    // csrf is a second secret, separate from the cookie token: the cookie is HttpOnly, so pages
    // read csrf from /api/session or the login reply and send it back in X-CSRF-Token.
    std::string user, csrf;
    Role role = Role::Viewer;
    SteadyClock::time_point used;
  };
  std::mutex sessionsMutex;
  std::map<std::string, Session> sessions;

  // Failed logins: per user and per address, a wait that doubles with each failure.
  struct Failures {
    // count drives the doubling, until is the earliest next attempt, and last is the latest
    // failure's time, used to forget the entry.
    unsigned count = 0;
    SteadyClock::time_point until, last;
  };
  std::mutex failuresMutex;
  std::map<std::string, Failures> failures;
  std::mutex hashing;  // one password check at a time: each takes 64 MiB

  // The events the live pages follow: passes, states, table changes; numbered, the latest kept.
  struct Event {
    // Numbers run without gaps from 1, so a stream finds its place in the deque by subtraction.
    uint64_t seq;
    std::string device;  // "" for all
    std::string text;    // "event: ...\ndata: ...\n\n"
  };
  std::mutex eventsMutex;
  std::condition_variable eventsChanged;
  std::deque<Event> events;
  uint64_t nextSeq = 1;

  std::mutex editing;  // one change of the project at a time

  void Say(const std::string& line) const { LogLine(options.logName, line); }

  void Publish(const std::string& device, const std::string& type, const json& data) {
    // The SSE text is built before the lock; the lock covers only the append and trim, and
    // notify_all then wakes every waiting stream.
    std::string text = "event: " + type + "\ndata: " + data.dump() + "\n\n";
    {
      std::lock_guard lock(eventsMutex);
      events.push_back({nextSeq++, device, std::move(text)});
      while (events.size() > kKeptEvents) events.pop_front();
    }
    eventsChanged.notify_all();
  }

  // Checked on every request, so adding the first user takes effect without a restart.
  bool HasUsers() const { return access(runtime::UsersPath(options.projectDir).c_str(), F_OK) == 0; }

  // Each lookup first removes idle sessions, then compares the cookie with every token using
  // SameSecret rather than a map lookup, refreshes the matching session's last use and returns a
  // copy.
  std::optional<Session> SessionOf(const httplib::Request& req) {
    const std::string token = Cookie(req, kCookie);
    if (token.empty()) return std::nullopt;
    std::lock_guard lock(sessionsMutex);
    const auto now = SteadyClock::now();
    for (auto it = sessions.begin(); it != sessions.end();)
      it = now - it->second.used > kSessionIdle ? sessions.erase(it) : std::next(it);
    for (auto& [key, session] : sessions)
      if (SameSecret(key, token)) {
        session.used = now;
        return session;
      }
    return std::nullopt;
  }

  std::string CookieHeader(const std::string& token, bool clear) const {
    std::string text = std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
    if (secure) text += "; Secure";
    // Clearing sends an empty token with Max-Age=0 so the browser deletes the cookie.
    if (clear) text += "; Max-Age=0";
    return text;
  }

  // How long before this user, from this address, may try again (0: now).
  std::chrono::milliseconds Wait(const std::string& user, const std::string& address) {
    std::lock_guard lock(failuresMutex);
    const auto now = SteadyClock::now();
    std::chrono::milliseconds wait{0};
    // The longer of the user's and the address's remaining waits applies.
    for (const std::string& key : {"user " + user, "address " + address}) {
      const auto it = failures.find(key);
      if (it != failures.end() && it->second.until > now)
        wait = std::max(wait, std::chrono::duration_cast<std::chrono::milliseconds>(it->second.until - now));
    }
    return wait;
  }

  void Failed(const std::string& user, const std::string& address) {
    std::lock_guard lock(failuresMutex);
    const auto now = SteadyClock::now();
    // Forgotten after an hour without failures.
    for (auto it = failures.begin(); it != failures.end();)
      it = now - it->second.last > std::chrono::hours(1) ? failures.erase(it) : std::next(it);
    for (const std::string& key : {"user " + user, "address " + address}) {
      Failures& f = failures[key];
      ++f.count;
      f.last = now;
      // 1 s after the first failure, doubling to at most 5 minutes.
      const unsigned shift = std::min(f.count - 1, 9u);
      f.until = now + std::min(std::chrono::milliseconds(1000ll << shift), std::chrono::milliseconds(300000));
    }
  }

  void Succeeded(const std::string& user, const std::string& address) {
    std::lock_guard lock(failuresMutex);
    // A success clears both the user's and the address's counts.
    failures.erase("user " + user);
    failures.erase("address " + address);
  }

  std::vector<std::string> ProjectArgs(const std::string& command) const {
    std::vector<std::string> args = {"project", command, options.projectDir};
    return args;
  }
  void AddDrivers(std::vector<std::string>& args) const {
    if (!options.driversDir.empty()) args.insert(args.end(), {"--drivers", options.driversDir});
  }

  // A public path: the login page and what it needs.
  static bool Public(const httplib::Request& req) {
    return (req.method == "GET" && (req.path == "/login" || req.path == "/static/login.js" ||
                                    req.path == "/static/style.css" || req.path == "/static/common.js")) ||
           (req.method == "POST" && req.path == "/api/login");
  }

  httplib::Server::HandlerResponse Gate(const httplib::Request& req, httplib::Response& res) {
    // These headers go on every response, refusals and public pages included, since the gate runs
    // before routing.
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                   "frame-ancestors 'none'; form-action 'self'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    const bool api = req.path.rfind("/api/", 0) == 0;
    if (!HasUsers()) {
      // The no-users page links this stylesheet, so it alone is still served.
      if (req.path == "/static/style.css") return httplib::Server::HandlerResponse::Unhandled;
      const std::string how = "varnhost project passwd " + options.projectDir + " USER --role operator";
      if (api) {
        Fail(res, 503, "the project has no console users: add one with `" + how + "`");
      } else {
        res.status = 503;
        res.set_content(
            "<!doctype html><html><head><meta charset=utf-8><title>varnhost console</title>"
            "<meta name=viewport content='width=device-width,initial-scale=1'>"
            "<link rel=stylesheet href=/static/style.css></head><body><main class=narrow><h1>No users yet</h1>"
            "<p>This project has no console users. Add one on the machine that runs it:</p><pre>" +
                how + "</pre><p>then reload this page.</p></main></body></html>",
            "text/html; charset=utf-8");
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool change = req.method != "GET" && req.method != "HEAD";
    // A change (a login too) comes from our own pages: no other origin.
    const std::string origin = req.get_header_value("Origin");
    // Checked only when the browser sends Origin, and compared with the scheme plus the request's
    // own Host header; a login POST meets this check before the Public test below.
    if (change && !origin.empty() && origin != (secure ? "https://" : "http://") + req.get_header_value("Host")) {
      Fail(res, 403, "a request from another site is refused");
      Say(req.method + " " + req.path + " from the page of " + origin + " refused");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Public paths skip the session check; anything else needs a live session, with API calls
    // given 401 and pages sent to /login.
    if (Public(req)) return httplib::Server::HandlerResponse::Unhandled;
    const auto session = SessionOf(req);
    if (!session) {
      if (api) {
        Fail(res, 401, "log in first");
      } else {
        res.status = 303;
        res.set_header("Location", "/login");
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    if (change) {
      // And it carries the session's token, which only our pages can read.
      if (!SameSecret(req.get_header_value("X-CSRF-Token"), session->csrf)) {
        Fail(res, 403, "the request lacks this session's token");
        Say(session->user + ": a change without the session's token refused (" + req.method + " " + req.path + ")");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // Viewers pass the gate; role checks are left to the handlers that call Operator.
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // The session of a request that passed the gate, and whether it may change things.
  std::optional<Session> Operator(const httplib::Request& req, httplib::Response& res) {
    // Looked up again because the gate does not hand its session on; the token check has already
    // passed by now.
    auto session = SessionOf(req);
    if (!session) {
      Fail(res, 401, "log in first");
      return std::nullopt;
    }
    if (session->role != Role::Operator) {
      Fail(res, 403, session->user + " is a viewer: only an operator writes and configures");
      Say(session->user + " (viewer): " + req.method + " " + req.path + " refused");
      return std::nullopt;
    }
    return session;
  }

  void ServeAsset(const std::string& path, httplib::Response& res) {
    const Asset* asset = FindAsset(path);
    if (asset == nullptr) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    // no-cache lets the browser keep a copy but makes it revalidate before use.
    res.set_header("Cache-Control", "no-cache");
    res.set_content(reinterpret_cast<const char*>(asset->data), asset->size, asset->type);
  }

  json DeviceJson(const runtime::DeviceView& view) {
    json doc = StatusJson(view.status);
    doc["name"] = view.name;
    doc["board"] = view.board;
    doc["unit"] = view.unit;
    doc["channels"] = view.channels;
    // A device listed but no longer found gets no fresh or pass fields.
    if (const auto entry = runtime->Find(view.name)) {
      const auto latest = entry->process->Latest();
      doc["fresh"] = latest.fresh;
      doc["pass"] = latest.pass;
    }
    return doc;
  }

  void Routes() {
    httplib::Server& s = *server;
    // Runs before every route, so each handler below sees only requests that Gate let through.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return Gate(req, res); });
    // A handler that throws gets a 500 JSON error with the exception's message, and the failure is
    // logged.
    s.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr e) {
      std::string why = "the request failed";
      try {
        if (e) std::rethrow_exception(e);
      } catch (const std::exception& x) {
        why = x.what();
      } catch (...) {
      }
      Say(req.method + " " + req.path + ": " + why);
      Fail(res, 500, why);
    });

    // Each page route serves its embedded HTML file; file is copied into the capture because the
    // vector is a temporary.
    for (const auto& [route, file] : std::vector<std::pair<std::string, std::string>>{{"/", "/devices.html"},
                                                                                      {"/login", "/login.html"},
                                                                                      {"/device", "/device.html"},
                                                                                      {"/trends", "/trends.html"},
                                                                                      {"/sheet", "/sheet.html"}})
      s.Get(route, [this, file = file](const httplib::Request&, httplib::Response& res) { ServeAsset(file, res); });
    // The pattern admits no slash, so only a single name is looked up, and only among the embedded
    // assets.
    s.Get(R"(/static/([A-Za-z0-9._-]+))",
          [this](const httplib::Request& req, httplib::Response& res) { ServeAsset("/" + req.matches[1].str(), res); });

    s.Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); });
    // Removes the session matching the cookie, if there is one, and always clears the cookie,
    // answering 200 even with no session.
    s.Post("/api/logout", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string token = Cookie(req, kCookie);
      {
        std::lock_guard lock(sessionsMutex);
        for (auto it = sessions.begin(); it != sessions.end(); ++it)
          if (SameSecret(it->first, token)) {
            Say(it->second.user + " logged out");
            sessions.erase(it);
            break;
          }
      }
      res.set_header("Set-Cookie", CookieHeader("", true));
      Send(res, 200, {{"ok", true}});
    });
    // Gives a page its csrf token and whether trends are available.
    s.Get("/api/session", [this](const httplib::Request& req, httplib::Response& res) {
      const auto session = SessionOf(req);
      if (!session) return Fail(res, 401, "log in first");
      Send(res, 200,
           {{"user", session->user},
            {"role", runtime::RoleName(session->role)},
            {"csrf", session->csrf},
            {"history", options.history != nullptr}});
    });

    s.Get("/api/devices", [this](const httplib::Request&, httplib::Response& res) {
      json list = json::array();
      for (const auto& view : runtime->Devices()) list.push_back(DeviceJson(view));
      Send(res, 200, {{"devices", list}});
    });
    s.Get("/api/boards", [](const httplib::Request&, httplib::Response& res) {
      Send(res, 200, {{"boards", runtime::BoardWords()}});
    });
    // A device found by Find but missing from Devices leaves doc null until the assignments below
    // turn it into an object.
    s.Get(R"(/api/devices/([A-Za-z0-9_-]+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1].str();
      const auto entry = runtime->Find(name);
      if (!entry) return Fail(res, 404, "no device " + name);
      json doc;
      for (const auto& view : runtime->Devices())
        if (view.name == name) doc = DeviceJson(view);
      doc["build"] = entry->spec.build;
      doc["cycle_ms"] = entry->spec.cycleMs;
      doc["simulated"] = !entry->spec.hardware;
      doc["inputs"] = entry->spec.inputs;
      doc["properties"] = json::array();
      for (const auto& [property, text] : entry->spec.properties)
        doc["properties"].push_back({{"name", property}, {"text", text}});
      doc["table"] = json::array();
      const auto& process = *entry->process;
      // The table appears only once the process has a channel table.
      if (process.HasTable())
        for (size_t i = 0; i < process.Kinds().size(); ++i) doc["table"].push_back(ChannelJson(process, i));
      const auto latest = process.Latest();
      doc["values"] = ValuesJson(latest.values);
      Send(res, 200, doc);
    });
    s.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) { Events(req, res); });
    s.Post(R"(/api/devices/([A-Za-z0-9_-]+)/write)",
           [this](const httplib::Request& req, httplib::Response& res) { Write(req, res); });
    s.Post(R"(/api/devices/([A-Za-z0-9_-]+)/form)",
           [this](const httplib::Request& req, httplib::Response& res) { Form(req, res); });
    s.Post(R"(/api/devices/([A-Za-z0-9_-]+)/configure)",
           [this](const httplib::Request& req, httplib::Response& res) { Configure(req, res); });
    s.Post("/api/devices", [this](const httplib::Request& req, httplib::Response& res) { Add(req, res); });
    s.Delete(R"(/api/devices/([A-Za-z0-9_-]+))",
             [this](const httplib::Request& req, httplib::Response& res) { Remove(req, res); });
    s.Get(R"(/api/sheets/([a-z0-9]+)\.md)",
          [this](const httplib::Request& req, httplib::Response& res) { Sheet(req.matches[1].str(), res); });
    s.Get("/api/history", [this](const httplib::Request& req, httplib::Response& res) { Trend(req, res, false); });
    s.Get("/api/history.csv", [this](const httplib::Request& req, httplib::Response& res) { Trend(req, res, true); });
  }

  void Login(const httplib::Request& req, httplib::Response& res) {
    json body;
    try {
      body = json::parse(req.body);
    } catch (const json::exception&) {
      return Fail(res, 400, "a login is {\"user\": ..., \"password\": ...}");
    }
    // Anything but an object with string user and password is refused before any failure is
    // counted.
    if (!body.is_object() || !body.contains("user") || !body["user"].is_string() || !body.contains("password") ||
        !body["password"].is_string())
      return Fail(res, 400, "a login is {\"user\": ..., \"password\": ...}");
    const std::string user = body["user"].get<std::string>(), password = body["password"].get<std::string>();
    const std::string address = req.remote_addr;
    // A name no user can have is counted as one name, so made-up names cannot grow the counts.
    const std::string who = runtime::ValidUserName(user) ? user : "(a name no user can have)";
    // The wait is checked before the password, so a blocked client causes no hashing; seconds are
    // rounded up, so 1500 ms gives Retry-After 2.
    if (const auto wait = Wait(who, address); wait.count() > 0) {
      const long seconds = long((wait.count() + 999) / 1000);
      res.set_header("Retry-After", std::to_string(seconds));
      return Send(res, 429,
                  {{"error", "too many failed logins: try again in " + std::to_string(seconds) + " s"},
                   {"retry_after_ms", wait.count()}});
    }
    std::optional<Role> role;
    try {
      // A missing users list is checked as an empty one; the hashing lock is taken only after the
      // file is read.
      const auto users = runtime::LoadUsers(options.projectDir);
      std::lock_guard lock(hashing);
      role = runtime::CheckPassword(users.value_or(std::vector<runtime::User>{}), user, password);
    } catch (const runtime::UsersError& e) {
      Say(e.what());
      return Fail(res, 500, e.what());
    }
    if (!role) {
      // The reply carries the wait this failure just set, for example 1 s after a first failure.
      Failed(who, address);
      Say("a failed login as " + who + " from " + address);
      const auto wait = Wait(who, address);
      res.set_header("Retry-After", std::to_string((wait.count() + 999) / 1000));
      return Send(res, 401, {{"error", "wrong user or password"}, {"retry_after_ms", wait.count()}});
    }
    Succeeded(who, address);
    // The csrf token and the cookie token are independent 32-byte random values.
    Session session{user, RandomHex(32), *role, SteadyClock::now()};
    const std::string token = RandomHex(32);
    {
      std::lock_guard lock(sessionsMutex);
      sessions[token] = session;
    }
    Say(user + " (" + runtime::RoleName(*role) + ") logged in from " + address);
    res.set_header("Set-Cookie", CookieHeader(token, false));
    Send(res, 200, {{"user", user}, {"role", runtime::RoleName(*role)}, {"csrf", session.csrf}});
  }

  // The stream starts from nextSeq at connection time, so it gets only events published
  // afterwards.
  void Events(const httplib::Request& req, httplib::Response& res) {
    const std::string device = req.has_param("device") ? req.get_param_value("device") : "";
    uint64_t seq;
    {
      std::lock_guard lock(eventsMutex);
      seq = nextSeq;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream", [this, device, seq, first = true](size_t, httplib::DataSink& sink) mutable {
          if (first) {
            first = false;
            const std::string hello = "retry: 2000\nevent: hello\ndata: {}\n\n";
            return sink.write(hello.data(), hello.size());
          }
          std::string out;
          {
            std::unique_lock lock(eventsMutex);
            // Wakes on a new event or on Stop, or after 2 s at most.
            eventsChanged.wait_for(lock, std::chrono::seconds(2), [&] { return stopping.load() || nextSeq > seq; });
            if (stopping) return false;
            // The events are numbered without gaps: start at the first one not sent yet.
            const uint64_t first = events.empty() ? nextSeq : events.front().seq;
            // seq - first is the index of the first unsent event: with the front at 10 and seq 13,
            // sending starts at index 3. If the events up to seq were trimmed away, sending starts
            // at the front; events with no device go to every stream.
            for (size_t i = seq > first ? size_t(seq - first) : 0; i < events.size(); ++i) {
              const Event& e = events[i];
              if (device.empty() || e.device.empty() || e.device == device) out += e.text;
            }
            seq = nextSeq;
          }
          // Nothing matched within the wait, so a status snapshot is sent instead, which also
          // keeps the connection busy.
          if (out.empty()) {
            // Now and then the states and freshness of the devices, so a page sees values go stale.
            json list = json::array();
            for (const auto& view : runtime->Devices())
              if (device.empty() || view.name == device) list.push_back(DeviceJson(view));
            out = "event: status\ndata: " + json{{"devices", list}}.dump() + "\n\n";
          }
          if (!sink.is_writable()) return false;
          return sink.write(out.data(), out.size());
        });
  }

  void Write(const httplib::Request& req, httplib::Response& res) {
    const auto session = Operator(req, res);
    if (!session) return;
    const std::string name = req.matches[1].str();
    const auto entry = runtime->Find(name);
    if (!entry) return Fail(res, 404, "no device " + name);
    json body;
    try {
      body = json::parse(req.body);
    } catch (const json::exception&) {
      return Fail(res, 400, "a write is {\"channel\": INDEX, \"value\": NUMBER}");
    }
    const auto& process = *entry->process;
    // The channel must be a non-negative integer in JSON; the value's finiteness is checked
    // separately.
    if (!body.is_object() || !body.contains("channel") || !body["channel"].is_number_unsigned() ||
        !body.contains("value"))
      return Fail(res, 400, "a write is {\"channel\": INDEX, \"value\": NUMBER}");
    const auto value = Number(body["value"]);
    if (!value) return Fail(res, 400, "the value is no finite number");
    if (!process.HasTable()) return Fail(res, 503, name + " has no channel table yet");
    const uint64_t channel = body["channel"].get<uint64_t>();
    if (channel >= process.Kinds().size())
      return Fail(res, 400, name + " has channels 0 to " + std::to_string(process.Kinds().size() - 1));
    // Kinds at 0 or above are inputs; -1 is a digital output taking only 0 or 1, and -2 is an
    // analog output checked against its range when one is listed.
    const int kind = process.Kinds()[channel];
    const std::string channelName = channel < process.Names().size() ? process.Names()[channel] : "";
    if (kind >= 0) return Fail(res, 400, "channel " + std::to_string(channel) + " (" + channelName + ") is no output");
    if (kind == -1 && *value != 0 && *value != 1) return Fail(res, 400, "a digital output takes 0 or 1");
    if (kind == -2 && channel < process.Ranges().size() && !process.Ranges()[channel].Accepts(*value))
      return Fail(res, 400, "channel " + std::to_string(channel) + " takes " + process.Ranges()[channel].Text());
    const std::string what =
        name + " channel " + std::to_string(channel) + " (" + channelName + ") = " + nlohmann::json(*value).dump();
    Say(session->user + " writes " + what);
    const auto result = entry->process->Write({ChannelWrite{uint32_t(channel), *value}});
    // Any result other than Applied is reported as the device not running.
    if (result != runtime::DeviceChannels::WriteResult::Applied) {
      Say(session->user + ": the write " + what + " was not applied: the device is not running");
      return Fail(res, 503, name + " is not running: the write was not applied");
    }
    Send(res, 200, {{"applied", true}, {"pass", entry->process->Latest().pass}});
  }

  // Property texts from a request body: {"properties": {NAME: TEXT, ...}} as --set options.
  static std::optional<std::vector<std::string>> Sets(const json& body) {
    std::vector<std::string> args;
    // A body with no properties key gives an empty list, not an error. A name containing '=' is
    // refused because the result is NAME=TEXT; {"gain": "2"} gives --set gain=2.
    if (!body.contains("properties")) return args;
    if (!body["properties"].is_object()) return std::nullopt;
    for (const auto& [property, text] : body["properties"].items()) {
      if (!text.is_string() || property.find('=') != std::string::npos) return std::nullopt;
      args.insert(args.end(), {"--set", property + "=" + text.get<std::string>()});
    }
    return args;
  }

  // Runs `varnhost project form NAME` with any --set options and passes its JSON output straight
  // back; an empty body counts as {}, and a failed run is a 400 with its last error line.
  void Form(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1].str();
    json body = json::object();
    if (!req.body.empty()) {
      try {
        body = json::parse(req.body);
      } catch (const json::exception&) {
        return Fail(res, 400, "the body is no JSON");
      }
    }
    const auto sets = Sets(body);
    if (!sets) return Fail(res, 400, "properties are {NAME: TEXT, ...}");
    auto args = ProjectArgs("form");
    args.push_back(name);
    args.insert(args.end(), sets->begin(), sets->end());
    AddDrivers(args);
    const Ran ran = RunSelf(args);
    if (ran.status != 0) return Fail(res, 400, WhyFailed(ran));
    try {
      Send(res, 200, json::parse(ran.out));
    } catch (const json::exception&) {
      Fail(res, 500, "varnhost project form gave no JSON");
    }
  }

  // A change of the project through `varnhost project`, then the runtime reloaded with it.
  void Change(const Session& session, std::vector<std::string> args, const std::string& what, httplib::Response& res) {
    AddDrivers(args);
    // The editing lock covers both the child run and the reload, so two edits never interleave.
    std::lock_guard lock(editing);
    const Ran ran = RunSelf(args);
    if (ran.status != 0) {
      Say(session.user + ": " + what + " refused: " + WhyFailed(ran));
      return Fail(res, 400, WhyFailed(ran));
    }
    Say(session.user + ": " + what);
    try {
      // With no reload callback the list of restarted devices is empty; a reload that throws
      // leaves the edit stored but answers 500.
      const auto restarted = options.reload ? options.reload() : std::vector<std::string>{};
      Send(res, 200, {{"ok", true}, {"restarted", restarted}, {"said", ran.out}});
    } catch (const std::exception& e) {
      Say(session.user + ": " + what + " stored, but the project cannot be read: " + e.what());
      Fail(res, 500, std::string("stored, but the project cannot be read: ") + e.what());
    }
  }

  void Configure(const httplib::Request& req, httplib::Response& res) {
    const auto session = Operator(req, res);
    if (!session) return;
    const std::string name = req.matches[1].str();
    json body;
    try {
      body = json::parse(req.body);
    } catch (const json::exception&) {
      return Fail(res, 400, "the body is no JSON");
    }
    if (!body.is_object()) return Fail(res, 400, "the body is no JSON object");
    const auto sets = Sets(body);
    if (!sets) return Fail(res, 400, "properties are {NAME: TEXT, ...}");
    auto args = ProjectArgs("set");
    args.push_back(name);
    args.insert(args.end(), sets->begin(), sets->end());
    std::string said;
    // Takes every second element, the NAME=TEXT halves: --set gain=2 --set unit=V gives "gain=2,
    // unit=V" for the log.
    for (size_t i = 1; i < sets->size(); i += 2) said += (said.empty() ? "" : ", ") + (*sets)[i];
    // Each input becomes an --input option in order and is also named in the log text.
    if (body.contains("inputs")) {
      if (!body["inputs"].is_array()) return Fail(res, 400, "inputs are [\"NAME=VALUE\", ...]");
      for (const auto& input : body["inputs"]) {
        if (!input.is_string()) return Fail(res, 400, "inputs are [\"NAME=VALUE\", ...]");
        args.insert(args.end(), {"--input", input.get<std::string>()});
        said += (said.empty() ? "input " : ", input ") + input.get<std::string>();
      }
    }
    Change(*session, args, "configured " + name + (said.empty() ? "" : " (" + said + ")"), res);
  }

  void Add(const httplib::Request& req, httplib::Response& res) {
    const auto session = Operator(req, res);
    if (!session) return;
    json body;
    try {
      body = json::parse(req.body);
    } catch (const json::exception&) {
      return Fail(res, 400, "the body is no JSON");
    }
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() || !body.contains("board") ||
        !body["board"].is_string())
      return Fail(res, 400, "a new device is {\"name\": ..., \"board\": ...}");
    const std::string name = body["name"].get<std::string>();
    auto args = ProjectArgs("add");
    args.insert(args.end(), {name, "--board", body["board"].get<std::string>()});
    // For build, cycle_ms and unit, a non-empty string or an integer becomes an option, with
    // cycle_ms as --cycle; null or an empty string is skipped, and anything else is a 400.
    for (const char* key : {"build", "cycle_ms", "unit"}) {
      if (!body.contains(key)) continue;
      const json& v = body[key];
      const std::string option = std::string(key) == "cycle_ms" ? "--cycle" : "--" + std::string(key);
      if (v.is_string() && !v.get<std::string>().empty())
        args.insert(args.end(), {option, v.get<std::string>()});
      else if (v.is_number_integer())
        args.insert(args.end(), {option, std::to_string(v.get<long long>())});
      else if (!v.is_null() && !(v.is_string() && v.get<std::string>().empty()))
        return Fail(res, 400, std::string(key) + ": a text or a whole number");
    }
    Change(*session, args, "added " + name + " (" + body["board"].get<std::string>() + ")", res);
  }

  void Remove(const httplib::Request& req, httplib::Response& res) {
    const auto session = Operator(req, res);
    if (!session) return;
    const std::string name = req.matches[1].str();
    auto args = ProjectArgs("remove");
    args.push_back(name);
    Change(*session, args, "removed " + name, res);
  }

  std::mutex sheetsMutex;
  // Filled on the first request for a board and never evicted; two first requests at once may both
  // run the command, and the later result is kept.
  std::map<std::string, std::string> sheets;  // board word -> Markdown

  void Sheet(const std::string& word, httplib::Response& res) {
    const auto files = runtime::FindBoardFiles(word);
    if (!files) return Fail(res, 404, "no board " + word);
    {
      std::lock_guard lock(sheetsMutex);
      if (const auto it = sheets.find(word); it != sheets.end()) {
        res.set_content(it->second, "text/markdown; charset=utf-8");
        return;
      }
    }
    // The sheet as `varnhost show --markdown` writes it from the board's configuration build.
    const std::string drivers = options.driversDir.empty() ? runtime::DefaultDriversDir() : options.driversDir;
    // The sheet is read from the child's captured stdout, asked for with "-" as the Markdown
    // target.
    const Ran ran = RunSelf({"show", drivers + "/" + files->configuration, "--markdown", "-"});
    if (ran.status != 0) return Fail(res, 500, WhyFailed(ran));
    {
      std::lock_guard lock(sheetsMutex);
      sheets[word] = ran.out;
    }
    res.set_content(ran.out, "text/markdown; charset=utf-8");
  }

  void Trend(const httplib::Request& req, httplib::Response& res, bool csv) {
    if (options.history == nullptr) return Fail(res, 404, "the project keeps no history (history_days = 0)");
    std::vector<runtime::ChannelKey> keys;
    std::vector<std::string> names;
    const size_t count = req.get_param_value_count("ch");
    if (count == 0 || count > 32) return Fail(res, 400, "name 1 to 32 channels: ch=DEVICE:INDEX");
    for (size_t i = 0; i < count; ++i) {
      const std::string text = req.get_param_value("ch", i);
      // Split at the last colon, so the device part may itself contain colons; the index must be
      // all of the rest, at most 100000, so "pump:3x" is refused.
      const size_t colon = text.rfind(':');
      if (colon == std::string::npos) return Fail(res, 400, "a channel is DEVICE:INDEX, got " + text);
      runtime::ChannelKey key{text.substr(0, colon), 0};
      try {
        size_t used = 0;
        const unsigned long index = std::stoul(text.substr(colon + 1), &used);
        if (used != text.size() - colon - 1 || index > 100000) throw std::invalid_argument("index");
        key.channel = uint32_t(index);
      } catch (const std::exception&) {
        return Fail(res, 400, "a channel is DEVICE:INDEX, got " + text);
      }
      // The channel's name as its driver gives it (HistoryCsv puts the device in front).
      std::string label = std::to_string(key.channel);
      if (const auto entry = runtime->Find(key.device);
          entry && entry->process->HasTable() && key.channel < entry->process->Names().size())
        label = entry->process->Names()[key.channel];
      keys.push_back(key);
      names.push_back(label);
    }
    // Reads a numeric parameter clamped to [low, high]; a missing, unparsable or non-finite one
    // gives the fallback, not an error.
    auto number = [&](const char* name, double fallback, double low, double high) {
      if (!req.has_param(name)) return fallback;
      try {
        const double v = std::stod(req.get_param_value(name));
        return std::isfinite(v) ? std::clamp(v, low, high) : fallback;
      } catch (const std::exception&) {
        return fallback;
      }
    };
    const auto now = std::chrono::system_clock::now();
    // Default 60 minutes, allowed 1 to 527040 (366 days); minutes=90 makes a 5,400,000 ms window
    // ending at to.
    const double minutes = number("minutes", 60, 1, 60 * 24 * 366);
    // Without to_ms the window ends now.
    const auto to = req.has_param("to_ms")
                        ? runtime::SystemTime(std::chrono::milliseconds(int64_t(number("to_ms", 0, 0, 1e15))))
                        : now;
    const auto from = to - std::chrono::milliseconds(int64_t(minutes * 60000));
    // Default 1000 points, clamped to 10..10000 and truncated to a whole number.
    const size_t points = size_t(number("points", 1000, 10, 10000));
    // Every pass handed over so far is on disk first: a chart and its CSV, asked for with the
    // chart's end, show the same passes.
    options.history->Flush();
    const auto series = options.history->Query(keys, from, to, points);
    if (csv) {
      res.set_header("Content-Disposition", "attachment; filename=\"trend.csv\"");
      res.set_content(runtime::HistoryCsv(series, names), "text/csv; charset=utf-8");
      return;
    }
    json list = json::array();
    for (size_t i = 0; i < series.size(); ++i) {
      json points = json::array();
      // Each point goes out as the five-element array [ms, min, max, mean, count].
      for (const auto& p : series[i].points) points.push_back({p.ms, p.min, p.max, p.mean, p.count});
      list.push_back({{"device", series[i].key.device},
                      {"channel", series[i].key.channel},
                      {"name", series[i].key.device + "/" + (i < names.size() ? names[i] : "")},
                      {"points", points}});
    }
    Send(res, 200,
         {{"from_ms", std::chrono::duration_cast<std::chrono::milliseconds>(from.time_since_epoch()).count()},
          {"to_ms", std::chrono::duration_cast<std::chrono::milliseconds>(to.time_since_epoch()).count()},
          {"series", list}});
  }
};

WebConsole::WebConsole(WebConsoleOptions options) : impl_(std::make_unique<Impl>()) {
  // libsodium must be initialized before RandomHex and sodium_memcmp are used.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  impl_->options = std::move(options);
  // Made absolute and normalized, so the users file check, the hint text and the child commands
  // all name the same folder whatever the working directory.
  impl_->options.projectDir = std::filesystem::absolute(impl_->options.projectDir).lexically_normal().string();
}

WebConsole::~WebConsole() { Stop(); }

std::string WebConsole::Bind() {
  Impl& m = *impl_;
  ListenAddress address;
  try {
    address = ParseListenAddress(m.options.address);
  } catch (const std::runtime_error&) {
    throw std::runtime_error(
        "the console's address is ADDRESS:PORT (an IPv4 address, or an IPv6 address in "
        "brackets, and a port 0 to 65535), got \"" +
        m.options.address + "\"");
  }
  if (m.options.tlsCert.empty() != m.options.tlsKey.empty())
    throw std::runtime_error("the console's TLS takes both a certificate and a key");
  if (!m.options.tlsCert.empty()) {
    auto ssl = std::make_unique<httplib::SSLServer>(m.options.tlsCert.c_str(), m.options.tlsKey.c_str());
    if (!ssl->is_valid())
      throw std::runtime_error("the console cannot use the certificate " + m.options.tlsCert + " with the key " +
                               m.options.tlsKey);
    m.server = std::move(ssl);
    m.secure = true;
  } else {
    m.server = std::make_unique<httplib::Server>();
  }
  // Every open page holds a thread for its live values.
  m.server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Idle keep-alive connections close after 5 s, and a request must be read within 10 s.
  m.server->set_keep_alive_timeout(5);
  m.server->set_payload_max_length(kMaxSetupBody);
  m.server->set_read_timeout(10, 0);
  m.Routes();
  int port = address.port;
  // Port 0 lets the system choose, and the chosen port goes into the URL; any bind failure ends as
  // port 0, and the error reports errno's text.
  if (port == 0) {
    port = m.server->bind_to_any_port(address.host);
    if (port < 0) port = 0;
  } else if (!m.server->bind_to_port(address.host, port)) {
    port = 0;
  }
  if (port == 0)
    throw std::runtime_error("the console cannot listen on " + m.options.address + ": " + std::strerror(errno));
  m.url = std::string(m.secure ? "https://" : "http://") + AddressText(address.host, port, address.v6);
  if (!IsLoopback(address))
    m.Say("listening beyond loopback on " + m.url + (m.secure ? "" : " without TLS: passwords cross the network"));
  return m.url;
}

void WebConsole::Serve(runtime::Runtime& runtime) {
  // The runtime pointer is set before the listening thread starts, so handlers never see it unset.
  impl_->runtime = &runtime;
  // listen_after_bind blocks, so it runs on its own thread until Stop calls stop.
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
}

void WebConsole::Stop() {
  // Returns at once when Bind never made a server, so the destructor can call it unconditionally.
  if (!impl_ || !impl_->server) return;
  // stopping together with notify_all releases every event stream waiting on eventsChanged, whose
  // providers then return false, before the server is stopped and its thread joined.
  impl_->stopping = true;
  impl_->eventsChanged.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// An empty device sends the table event to every stream.
void WebConsole::OnTable() { impl_->Publish("", "table", json::object()); }

void WebConsole::OnState(const std::string& device, runtime::DeviceState state) {
  impl_->Publish(device, "state", {{"device", device}, {"state", runtime::DeviceStateName(state)}});
}

void WebConsole::OnPass(const std::string& device, uint64_t pass, std::chrono::system_clock::time_point at,
                        const std::vector<double>& values) {
  // The pass time is sent as Unix milliseconds.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  impl_->Publish(device, "pass", {{"device", device}, {"pass", pass}, {"at_ms", ms}, {"values", ValuesJson(values)}});
}

}  // namespace varnhost::frontends
