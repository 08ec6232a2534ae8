/*
 * Opens the log file named by the environment at the chosen level and reports unusable input on
 * the given stream. The parameterless-environment overload only fetches the two variables and
 * hands them to the other, which does all the checking.
 */
#include "updater/cli/EnvironmentLog.h"

#include <cstdlib>
#include <string>

#include "basictools/CLog.h"
#include "basictools/FailureTexts.h"
#include "updater/cli/CommandLine.h"

namespace Korvane::Updater
{

const char* const kLogVariable = "KORVANE_LOG";
const char* const kLogLevelVariable = "KORVANE_LOG_LEVEL";

namespace
{
// Failure::LogLevelUnknown names it: "logging at info".
constexpr int32_t kDefaultLevel = CLog::Info;

void Say(const std::string& line, std::ostream& err)
{
    err << kProgramName << ": " << line << std::endl;
}
}  // namespace

void OpenLogFromEnvironment(const char* file, const char* level, std::ostream& err)
{
    if (!file || !*file)
        return;
    const bool levelGiven = level && *level;
    // A negative result marks an unknown name; it is kept in named so that the fallback can still
    // be reported below.
    const int32_t named = levelGiven ? CLog::LevelNamed(level) : kDefaultLevel;
    const int32_t chosen = named >= 0 ? named : kDefaultLevel;
    std::string error;
    if (!CLog::GetInstance()->AppendToFile(file, chosen, error))
    {
        Say(FailureText(Failure::LogFileUnwritable, {{"PATH", file}, {"ERROR", error}}), err);
        return;
    }
    // Comes after the opening, because the message says logging goes on at info, which holds only
    // with an open file.
    if (named < 0)
        Say(FailureText(Failure::LogLevelUnknown, {{"X", level}}), err);
    CLog::GetInstance()->Log("init", CLog::Notice, "Log opened at level ", CLog::LevelName(chosen));
}

void OpenLogFromEnvironment(std::ostream& err)
{
    // getenv gives null for an unset variable, which the other overload accepts for both.
    OpenLogFromEnvironment(std::getenv(kLogVariable), std::getenv(kLogLevelVariable), err);
}

}  // namespace Korvane::Updater
