/*
 * Directs the lines of CLog to syslog, the journal or plain standard error, depending on what
 * standard error is connected to. ChooseSystemLogTarget inspects the descriptor, and UseSystemLog
 * may replace plain standard error by syslog before it installs a sink that formats lines for the
 * target.
 */
#include "platform/SystemLog.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "basictools/CLog.h"

namespace Korvane::Platform
{

namespace
{
// syslog's priorities, which the journal's line prefixes share.
int Priority(int32_t level)
{
    switch (level)
    {
        case CLog::Debug:
            return LOG_DEBUG;
        case CLog::Info:
            return LOG_INFO;
        case CLog::Notice:
            return LOG_NOTICE;
        case CLog::Warning:
            return LOG_WARNING;
        case CLog::Error:
            return LOG_ERR;
        default:
            // A level outside the named ones is logged as critical rather than dropped.
            return LOG_CRIT;
    }
}

// The service manager names the stream it connected standard error to in
// JOURNAL_STREAM ("device:inode"); a match means the journal reads it.
bool StandardErrorIsTheJournal(const struct stat& status)
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream)
        return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
        return false;
    return device == static_cast<unsigned long long>(status.st_dev) &&
           inode == static_cast<unsigned long long>(status.st_ino);
}

bool IsDevNull(const struct stat& status)
{
    struct stat null
    {
    };
    // st_rdev identifies the device behind a node, so another node for the null device matches
    // too.
    return stat("/dev/null", &null) == 0 && S_ISCHR(status.st_mode) &&
           status.st_rdev == null.st_rdev;
}

void WriteToStandardError(const std::string& prefix, const std::string& line)
{
    // The line is joined first so that it goes out in one write call.
    const std::string text = prefix + line + "\n";
    (void)!write(STDERR_FILENO, text.data(), text.size());
}
}  // namespace

SystemLogTarget ChooseSystemLogTarget()
{
    struct stat status
    {
    };
    // A closed standard error makes fstat fail and is treated like the null device.
    if (fstat(STDERR_FILENO, &status) != 0 || IsDevNull(status))
        return SystemLogTarget::Syslog;
    return StandardErrorIsTheJournal(status) ? SystemLogTarget::Journal
                                             : SystemLogTarget::StandardError;
}

void UseSystemLog(const std::string& identifier, bool awayFromStandardError)
{
    SystemLogTarget target = ChooseSystemLogTarget();
    // Only plain standard error is replaced; a journal stream is kept.
    if (awayFromStandardError && target == SystemLogTarget::StandardError)
        target = SystemLogTarget::Syslog;
    CLog::Sink sink;
    switch (target)
    {
        case SystemLogTarget::Syslog:
        {
            // openlog keeps the pointer, so the text must live as long as the process.
            static const std::string name = identifier;
            openlog(name.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
            // The "%s" keeps percent signs in a line from being read as a format.
            sink = [](int32_t level, const std::string& line)
            { syslog(Priority(level), "%s", line.c_str()); };
            break;
        }
        case SystemLogTarget::Journal:
            // The journal takes the prefix as the priority: an error line starts with "<3>".
            sink = [](int32_t level, const std::string& line)
            { WriteToStandardError("<" + std::to_string(Priority(level)) + ">", line); };
            break;
        case SystemLogTarget::StandardError:
            // The sink outlives this call, so it holds its own copy of identifier.
            sink = [identifier](int32_t, const std::string& line)
            { WriteToStandardError(identifier + ": ", line); };
            break;
    }
    CLog::GetInstance()->SetSink(std::move(sink), CLog::Info);
}

}  // namespace Korvane::Platform
