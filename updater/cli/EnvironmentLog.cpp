#include "updater/cli/EnvironmentLog.h"

#include <cstdlib>
#include <string>

#include "basictools/CLog.h"

namespace Korvane::Updater
{

const char* const kLogVariable = "KORVANE_LOG";
const char* const kLogLevelVariable = "KORVANE_LOG_LEVEL";

namespace
{
constexpr int32_t kDefaultLevel = CLog::Info;

void SayLevelUnknown(const char* level, std::ostream& err)
{
    err << "updater: " << kLogLevelVariable << "=" << level
        << " is not a log level (debug, info, notice, warning, error, except, assert); "
        << "logging at " << CLog::LevelName(kDefaultLevel) << std::endl;
}
}  // namespace

void OpenLogFromEnvironment(const char* file, const char* level, std::ostream& err)
{
    if (!file || !*file)
        return;
    const bool levelGiven = level && *level;
    const int32_t named = levelGiven ? CLog::LevelNamed(level) : kDefaultLevel;
    const int32_t chosen = named >= 0 ? named : kDefaultLevel;
    std::string error;
    if (!CLog::GetInstance()->AppendToFile(file, chosen, error))
    {
        err << "updater: cannot write the log file " << kLogVariable << "=" << file << ": "
            << error << "; going on without a log" << std::endl;
        return;
    }
    if (named < 0)
        SayLevelUnknown(level, err);
    CLog::GetInstance()->Log("init", CLog::Notice, "Log opened at level ",
                             CLog::LevelName(chosen));
}

void OpenLogFromEnvironment(std::ostream& err)
{
    OpenLogFromEnvironment(std::getenv(kLogVariable), std::getenv(kLogLevelVariable), err);
}

}  // namespace Korvane::Updater
