// Every level of the given log categories written into a file of a fresh
// folder for the life of the object. The logger is destroyed at the end so
// that the next test starts from the built-in (silent) configuration. Text()
// may be called while logging goes on. Header-only: only suites that link the
// foundation library include it.
#pragma once

#include <initializer_list>
#include <string>

#include "basictools/CLog.h"
#include "support/TestSupport.h"

namespace Korvane::Test
{

class CapturedLog
{
public:
    explicit CapturedLog(std::initializer_list<const char*> categories)
    {
        std::string configuration = "OutputFile " + Path() + "\nExtendedFilename 0\n";
        for (const char* category : categories)
            configuration += std::string(category) + " debug\n";
        WriteFile(dir_ / "log.conf", configuration);
        CLog::GetInstance()->Configure(dir_ / "log.conf", "", false, false);
    }

    ~CapturedLog() { CLog::DestroyInstance(); }

    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string Path() const { return dir_ / "out.log"; }
    std::string Text() const { return ReadFile(Path()); }
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

    // The first whole line holding text ("| category | level | message"), or
    // the empty text.
    std::string Line(const std::string& text) const
    {
        const std::string log = Text();
        const auto at = log.find(text);
        if (at == std::string::npos)
            return {};
        const auto start = log.rfind('\n', at);
        const auto end = log.find('\n', at);
        return log.substr(start == std::string::npos ? 0 : start + 1,
                          end == std::string::npos ? std::string::npos : end - start - 1);
    }

    // A line whose whole message is message, written under category at level.
    bool HasLine(const std::string& category, const std::string& level,
                 const std::string& message) const
    {
        const std::string line = Line("| " + message + "\n");
        return !line.empty() && line.find("| " + category + " ") != std::string::npos &&
               line.find("| " + level + " ") != std::string::npos;
    }

private:
    TempDir dir_{"klog"};
};

}  // namespace Korvane::Test
