// The log a user turns on for one run, to send to whoever helps them:
// KORVANE_LOG names the file (appended to), KORVANE_LOG_LEVEL optionally
// lowers or raises the level of every category (default "info"). Without
// KORVANE_LOG the logger keeps its built-in configuration and writes nothing:
// no file is read or written. Main thread, before anything else logs.
#pragma once

#include <ostream>

namespace Korvane::Updater
{

extern const char* const kLogVariable;       // "KORVANE_LOG"
extern const char* const kLogLevelVariable;  // "KORVANE_LOG_LEVEL"

// Opens the log that file names (null or empty: none) at the level that
// level names (null or empty: "info"). Input that cannot be used costs one
// line on err each, and the run goes on: without a log when the file cannot
// be written, at "info" when the level is unknown.
void OpenLogFromEnvironment(const char* file, const char* level, std::ostream& err);

// The same with the process's own environment.
void OpenLogFromEnvironment(std::ostream& err);

}  // namespace Korvane::Updater
