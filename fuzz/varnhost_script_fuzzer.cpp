// varnhost's script runner under the fuzzer: the input is a host script, run in this process against
// the configuration build of a board from dist/ (which one follows from the script's "driver", so
// the script never names another file to load). Malformed JSON, unknown calls and fields, wrong
// types and huge arrays must end in one line on standard error, never a crash or a leak.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "varnhost/commands/script.h"
#include "varnhost/core/boardfiles.h"

#ifndef VARN_HOST_DIST
#error "VARN_HOST_DIST names the dist/ folder with the configuration builds"
#endif

namespace {

using varnhost::BoardFile;
using varnhost::kBoardFiles;

bool IsConfigurationFile(const std::string& file) { return file.size() > 4 && file.substr(file.size() - 4) == ".dll"; }

// The configuration build of the board whose file the script names, else of a board picked by the
// name's text.
std::string DriverFor(const std::string& named) {
  const std::string base = named.substr(named.find_last_of('/') + 1);
  std::vector<const BoardFile*> configurations;
  for (const BoardFile& f : kBoardFiles)
    if (IsConfigurationFile(f.file)) configurations.push_back(&f);
  size_t pick = 0;
  for (char c : base) pick = pick * 31 + static_cast<unsigned char>(c);
  const char* board = configurations[pick % configurations.size()]->board;
  for (const BoardFile& f : kBoardFiles)
    if (base == f.file) board = f.board;
  for (const BoardFile* f : configurations)
    if (std::string(f->board) == board) return std::string(VARN_HOST_DIST) + "/" + f->file;
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The answer documents go nowhere; the harness reads the messages itself.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json script = nlohmann::json::parse(text, nullptr, false);
  if (!script.is_discarded() && script.is_object() && script.contains("driver")) {
    script["driver"] = DriverFor(script["driver"].is_string() ? script["driver"].get<std::string>() : "");
    text = script.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::ostringstream said;
  std::streambuf* const standardError = std::cerr.rdbuf(said.rdbuf());
  varnhost::ScriptOptions options;
  options.watchdogSeconds = 0;  // the fuzzer's own -timeout stands in for it
  const int status = varnhost::RunScript(text, options);
  std::cerr.rdbuf(standardError);
  const std::string message = said.str();
  // Success says nothing; a failure says one line that names varnhost.
  const bool oneLine = message.rfind("varnhost: ", 0) == 0 && message.find('\n') == message.size() - 1;
  if ((status == 0 && !message.empty()) || (status != 0 && !oneLine) || (status != 0 && status != 1 && status != 2)) {
    // varnhost's own fault handlers stand in front of the fuzzer's: the input is shown here.
    std::fprintf(stderr, "varnhost_script_fuzzer: status %d with the message [%s] for the script\n%s\n", status,
                 message.c_str(), text.c_str());
    std::abort();
  }
  return 0;
}
