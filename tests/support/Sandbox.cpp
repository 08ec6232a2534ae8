/*
 * Gives a test a private folder under /tmp, announces it through the environment variable
 * KORVANE_SANDBOX, and starts and stops the processes that a test needs. The variable is
 * process-wide, so two sandboxes alive together would overwrite each other's value. On destruction
 * the helper recorded in the folder is stopped first, and only then is the folder removed.
 * ChildProcess works apart from the sandbox: it forks one program, and whichever of Running and
 * Stop first sees the end reaps it and keeps its exit status.
 */
#include "support/Sandbox.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/TestSupport.h"

namespace fs = boost::filesystem;

extern char** environ;

namespace Korvane::Test
{

namespace
{
const char* const kCarriedFiles[] = {"InstallHelper",
                                     "InstallHelper-Info.plist",
                                     "package-keys.pem",
                                     "hdiutil",
                                     "umount",
                                     "installer",
                                     "open"};

// A process that has exited but is not reaped yet (a detached helper waits
// for whoever adopted it) counts as gone.
bool Exists(pid_t pid)
{
    // Signal 0 delivers nothing and only tests whether the process can be signalled; any failure
    // counts as gone.
    if (kill(pid, 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the program name, which stands in parentheses and may itself
    // contain ") ", so the last match is the one to use: "41 (a) b) Z 1" gives Z. An unreadable
    // stat leaves the line empty, and the process then counts as existing.
    const auto state = line.rfind(") ");
    return state == std::string::npos || line.compare(state + 2, 1, "Z") != 0;
}

std::string ExecutableOf(pid_t pid)
{
    char buffer[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no terminating null, so the returned length bounds the text; a failure gives
    // the empty string.
    const ssize_t size = readlink(link.c_str(), buffer, sizeof buffer - 1);
    return size > 0 ? std::string(buffer, static_cast<size_t>(size)) : std::string();
}

void RemoveTree(const std::string& path)
{
    boost::system::error_code ec;
    // The body runs before the iterator steps into the folder, so each folder becomes accessible
    // in time to be listed. The status is taken without following links, which keeps the
    // permissions of a link's target unchanged.
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    {
        if (fs::is_directory(it->symlink_status()))
            fs::permissions(it->path(), fs::owner_all, ec);
    }
    fs::remove_all(path, ec);
}
}  // namespace

Sandbox::Sandbox()
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/ksXXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("cannot make a sandbox folder");
    path_ = pattern;
    setenv("KORVANE_SANDBOX", path_.c_str(), 1);
}

Sandbox::~Sandbox()
{
    // This must precede RemoveTree, because it reads helper.pid from the folder.
    StopRecordedHelper();
    unsetenv("KORVANE_SANDBOX");
    RemoveTree(path_);
}

void Sandbox::SetApproval(const std::string& answer) const
{
    WriteFile(path_ + "/approval", answer + "\n");
}

void Sandbox::CarryBuildFiles() const
{
    const std::string resources = path_ + "/resources";
    fs::create_directories(resources);
    for (const char* name : kCarriedFiles)
        fs::create_symlink(BuildPath(std::string("libexec/korvane/") + name),
                           resources + "/" + name);
}

void Sandbox::StopRecordedHelper() const
{
    std::ifstream in(path_ + "/helper.pid");
    pid_t pid = 0;
    // To kill, 0 and negative numbers mean process groups, and 1 is init, so none of them is
    // accepted.
    if (!(in >> pid) || pid <= 1)
        return;
    // Only a process started from inside this sandbox is ours to stop.
    const std::string executable = ExecutableOf(pid);
    // The slash is part of the comparison: for /tmp/ksabc123, the program /tmp/ksabc123/x matches
    // and /tmp/ksabc1234/x does not. An empty path never matches.
    if (executable.compare(0, path_.size() + 1, path_ + "/") == 0)
        StopProcess(pid);
}

// Asks with SIGTERM, polls for about 5 seconds (500 times 10 ms), then sends SIGKILL and polls as
// long again. The process need not be a child of this one: waitpid then simply fails, and Exists
// decides.
void StopProcess(pid_t pid)
{
    if (pid <= 1 || !Exists(pid))
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 500 && Exists(pid); ++i)
    {
        waitpid(pid, nullptr, WNOHANG);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Exists(pid))
        kill(pid, SIGKILL);
    for (int i = 0; i < 500 && Exists(pid); ++i)
    {
        waitpid(pid, nullptr, WNOHANG);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& extraEnvironment,
                           const std::function<void()>& beforeExec)
{
    // All strings are complete before their pointers are collected, since a vector that grows
    // later could move them. A variable in extraEnvironment replaces the inherited one of the same
    // name.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
    {
        const std::string text(*entry);
        if (!extraEnvironment.count(text.substr(0, text.find('='))))
            environment.push_back(text);
    }
    for (const auto& [name, value] : extraEnvironment)
        environment.push_back(name + "=" + value);
    std::vector<std::string> argumentTexts = {program};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (auto& text : argumentTexts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    for (auto& text : environment)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0)
    {
        // This runs in the child, so what it changes there, such as the working folder, leaves the
        // parent as it was.
        if (beforeExec)
            beforeExec();
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only if execve fails. _exit skips the exit handlers copied from the parent, and
        // 127 is the shell's status for a command that cannot be run.
        _exit(127);
    }
}

ChildProcess::~ChildProcess()
{
    Stop();
}

bool ChildProcess::Running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_)
        return true;
    // Once reaped, the number may be given to another process, so it is forgotten and Stop will
    // not signal it. A death by signal is stored as 128 plus the signal, so SIGTERM (15) gives
    // 143.
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

int ChildProcess::Stop()
{
    if (pid_ <= 0)
        return status_;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i)
    {
        if (waitpid(pid_, &status, WNOHANG) == pid_)
        {
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After about 5 seconds without an end the process is killed, the wait blocks until it is
    // reaped, and the status is set to 137 (128 + 9).
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = 128 + SIGKILL;
    return status_;
}

bool WaitForPath(const std::string& path, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    boost::system::error_code ec;
    // The path is tested before the clock, so even a limit of zero checks once. An error from
    // exists counts as not there yet.
    while (!fs::exists(path, ec))
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace Korvane::Test
