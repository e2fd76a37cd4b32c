// One line per event on standard error, "NAME: what happened", written whole. Under systemd, whose
// journal reads standard error (JOURNAL_STREAM names that stream), a line opens with its priority
// as the journal reads it ("<4>" a warning, "<6>" news).
#pragma once

#include <string>

namespace varnhost {

enum class LogLevel { Warning = 4, Info = 6 };

void LogLine(const std::string& name, const std::string& line, LogLevel level = LogLevel::Info);

}  // namespace varnhost
