/*
 * Prepares and controls the helper's systemd units: it composes the texts of a socket unit and a
 * service unit, runs systemctl with given arguments, and supplies the helper's time limits.
 * HelperUnitTexts only returns text and writes nothing. RunSystemctl forks, feeds the child's
 * output through LogOutput until it ends, then reaps the child. A non-empty SandboxFolder()
 * redirects the unit folder and the program, and lets environment variables change the limits.
 */
#include "platform/ServiceManager.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "basictools/CLog.h"
#include "platform/HelperBless.h"
#include "platform/SystemPaths.h"
#include "platform/XpcSocket.h"

namespace Korvane::Platform
{

const char* const kHelperSocketUnit = "com.Korvane.InstallHelper.socket";
const char* const kHelperServiceUnit = "com.Korvane.InstallHelper.service";

namespace
{
const char* const kSystemUnitFolder = "/etc/systemd/system";
const char* const kSystemctl = "/bin/systemctl";
constexpr auto kIdlePeriod = std::chrono::seconds(60);
// Large packages on slow disks take minutes; an hour is only ever reached by
// an installer that hangs.
constexpr auto kCommandTimeLimit = std::chrono::hours(1);

std::string SystemctlPath()
{
    const std::string sandbox = SandboxFolder();
    return sandbox.empty() ? kSystemctl : sandbox + "/systemctl";
}

// Paths go into unit files as they are: anything that unit files would
// read as a separator, a quote, an escape or a specifier is refused.
bool PlainForUnitFile(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return false;
    for (unsigned char c : path)
    {
        // Bytes are compared as unsigned, so UTF-8 letters (128 and up) pass while blanks and
        // control characters fail: "/opt/my app" is refused at its space.
        if (c <= ' ' || c == '"' || c == '\'' || c == '\\' || c == '%' || c == '$' || c == ';' ||
            c == 127)
            return false;
    }
    return true;
}

std::string Lines(std::initializer_list<std::string> lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// Each line that the control program writes becomes a line of the log (the
// helper's system log when root blesses through pkexec); the last one is
// returned for the error of a refusal.
std::string LogOutput(int from)
{
    std::string pending;
    std::string last;
    char buffer[4096];
    auto flush = [&](const std::string& line)
    {
        if (line.empty())
            return;
        CLog::GetInstance()->Log("install", CLog::Info, "systemctl: ", line);
        last = line;
    };
    for (;;)
    {
        const ssize_t got = read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(got));
        // A read may stop in the middle of a line, so the tail waits in pending: "Crea" followed
        // by "ted\nDo" logs "Created" and keeps "Do" for the next read.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;)
        {
            flush(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    // Output that ends without a newline still yields its last line.
    flush(pending);
    return last;
}

std::chrono::milliseconds SandboxMilliseconds(const char* name, std::chrono::milliseconds fallback)
{
    if (SandboxFolder().empty())
        return fallback;
    const char* value = std::getenv(name);
    if (!value || !*value)
        return fallback;
    char* end = nullptr;
    const long long milliseconds = std::strtoll(value, &end, 10);
    // The whole value must be a positive number: "250" gives 250 ms, while "250ms" stops at the m
    // and, like "0", yields the fallback.
    if (*end != '\0' || milliseconds <= 0)
        return fallback;
    return std::chrono::milliseconds(milliseconds);
}
}  // namespace

std::string UnitFolder()
{
    const std::string sandbox = SandboxFolder();
    return sandbox.empty() ? kSystemUnitFolder : sandbox + "/units";
}

bool ServiceManagerRuns()
{
    if (!SandboxFolder().empty())
        return access(SystemctlPath().c_str(), X_OK) == 0;
    // sd_booted is positive only where systemd is the running init, so a systemctl that is merely
    // installed does not count.
    return sd_booted() > 0 && access(kSystemctl, X_OK) == 0;
}

// Both texts stay untouched unless every path passes; on a refusal only error is set.
bool HelperUnitTexts(std::string& socketUnit, std::string& serviceUnit, std::string& error)
{
    const std::string socketPath = Xpc::ServiceSocketPath(kHelperLabel, true);
    const std::string helper = HelperExecutablePath();
    const std::string sandbox = SandboxFolder();
    std::vector<std::string> paths = {socketPath, helper};
    if (!sandbox.empty())
        paths.push_back(sandbox);
    for (const std::string& path : paths)
    {
        if (!PlainForUnitFile(path))
        {
            error = "Cannot name \"" + path + "\" in a unit file";
            return false;
        }
    }
    // Every local user's updater must reach the socket; the helper checks
    // each client itself.
    socketUnit = Lines({"[Unit]", "Description=Korvane InstallHelper socket", "", "[Socket]",
                        "ListenStream=" + socketPath, "SocketUser=root", "SocketMode=0666",
                        "DirectoryMode=0755", "RemoveOnStop=yes", "", "[Install]",
                        "WantedBy=sockets.target"});
    serviceUnit = Lines({"[Unit]", "Description=Korvane InstallHelper",
                         "Requires=" + std::string(kHelperSocketUnit),
                         "After=" + std::string(kHelperSocketUnit), "", "[Service]", "Type=simple",
                         "User=root", "ExecStart=" + helper});
    // A service does not inherit the caller's environment, so the sandbox is written into the
    // unit; [Service] is still the open section here.
    if (!sandbox.empty())
        serviceUnit += "Environment=KORVANE_SANDBOX=" + sandbox + "\n";
    serviceUnit += "StandardError=journal\n";
    return true;
}

bool RunSystemctl(const std::vector<std::string>& arguments, std::string& error)
{
    const std::string program = SystemctlPath();
    std::vector<std::string> texts = {program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into texts, so texts must not change until execv has run.
    for (auto& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::string command = "systemctl";
    for (const auto& argument : arguments)
        command += " " + argument;

    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0)
    {
        error = "The service manager could not be asked to " + command;
        return false;
    }
    const pid_t child = fork();
    if (child == 0)
    {
        // Its words ("Created symlink ...") go to the log, never to the
        // terminal of whoever asked for the blessing.
        dup2(output[1], STDOUT_FILENO);
        dup2(output[1], STDERR_FILENO);
        execv(program.c_str(), argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent; a failed execv
        // then shows up as "status 127".
        _exit(127);
    }
    // As long as the parent holds a write end, read would not report the end of output and
    // LogOutput would not return.
    close(output[1]);
    // The pipe is drained before waitpid because a child blocked on a full pipe would not exit.
    const std::string lastLine = LogOutput(output[0]);
    close(output[0]);
    int status = 0;
    // After a failed fork child is -1, which waitpid would take to mean any child, so it is tested
    // first.
    if (child < 0 || waitpid(child, &status, 0) != child)
    {
        error = "The service manager could not be asked to " + command;
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    error = "The service manager refused \"" + command + "\" (" +
            (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                               : "signal " + std::to_string(WTERMSIG(status))) +
            ")" + (lastLine.empty() ? "" : ": " + lastLine);
    return false;
}

std::chrono::milliseconds HelperIdlePeriod()
{
    return SandboxMilliseconds("KORVANE_HELPER_IDLE_MS", kIdlePeriod);
}

std::chrono::milliseconds HelperCommandTimeLimit()
{
    return SandboxMilliseconds("KORVANE_HELPER_COMMAND_LIMIT_MS", kCommandTimeLimit);
}

}  // namespace Korvane::Platform
