#include "helper/CommandRunner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/ServiceManager.h"
#include "platform/SystemPaths.h"

namespace Korvane::Helper
{

namespace
{
// Without a process descriptor the child's end is looked for this often.
constexpr std::chrono::milliseconds kExitCheck{100};
// How long the supervisor may take to end a command that ran out of time.
constexpr std::chrono::seconds kSupervisorPatience{5};

std::vector<char*> NullTerminated(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The last non-empty line of what a child writes, kept in a bounded tail.
class LastLine
{
public:
    void Add(const char* data, size_t size)
    {
        for (size_t i = 0; i < size; ++i)
        {
            if (data[i] == '\n')
            {
                if (!current_.empty())
                    last_.swap(current_);
                current_.clear();
            }
            else if (data[i] != '\r' && current_.size() < kMaxErrorLine)
            {
                current_ += data[i];
            }
        }
    }
    std::string Text() const { return current_.empty() ? last_ : current_; }

private:
    std::string current_;
    std::string last_;
};

// The child's error output: passed on to the helper's own standard error
// (the journal under the service manager) and its last line kept.
class ErrorOutput
{
public:
    explicit ErrorOutput(int fd) : fd_(fd) { fcntl(fd_, F_SETFL, O_NONBLOCK); }
    ~ErrorOutput() { close(fd_); }
    ErrorOutput(const ErrorOutput&) = delete;
    ErrorOutput& operator=(const ErrorOutput&) = delete;

    // -1 once the writers have all closed it.
    int Fd() const { return open_ ? fd_ : -1; }

    // Reads what has arrived, without waiting.
    void Take()
    {
        char buffer[4096];
        for (;;)
        {
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n > 0)
            {
                line_.Add(buffer, static_cast<size_t>(n));
                (void)!write(STDERR_FILENO, buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            open_ = open_ && n < 0 && errno == EAGAIN;
            return;
        }
    }

    std::string LastLineText() const { return line_.Text(); }

private:
    int fd_;
    bool open_ = true;
    LastLine line_;
};

bool Exited(pid_t child, int exited, const pollfd& exitedReady)
{
    if (exited >= 0)
        return (exitedReady.revents & POLLIN) != 0;
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child;
}

// Takes the child's error output until the child has exited. False when the
// child outlived limit: then its whole process group (the command and
// whatever it started) has been killed. A process the command left behind
// that keeps the error output open holds nothing up.
bool WaitWithin(pid_t child, ErrorOutput& errors, std::chrono::milliseconds limit)
{
    const int exited = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool inTime = false;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            break;
        const auto wait = exited >= 0 ? left : std::min<int64_t>(left, kExitCheck.count());
        pollfd ready[2] = {{exited, POLLIN, 0}, {errors.Fd(), POLLIN, 0}};
        const int result = poll(ready, 2, static_cast<int>(wait));
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0)
        {
            inTime = true;
            break;
        }
        if (ready[1].revents != 0)
            errors.Take();
        if (Exited(child, exited, ready[0]))
        {
            inTime = true;
            break;
        }
    }
    if (exited >= 0)
        close(exited);
    if (inTime)
        return true;
    // The supervisor ends the command and everything it started; should it
    // not answer, the command's group goes at least.
    kill(child, SIGTERM);
    const auto askedAt = std::chrono::steady_clock::now();
    siginfo_t info{};
    while (std::chrono::steady_clock::now() - askedAt < kSupervisorPatience)
    {
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == child)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    return false;
}

// A command child: none of the helper's blocked or ignored signals, so that
// a command (and what it starts) can be interrupted and stopped as usual.
void ResetSignals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            ::signal(signal, SIG_DFL);
}

// The parent of pid by its /proc entry, or 0.
pid_t ParentOf(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return 0;
    char text[512];
    const ssize_t size = read(file, text, sizeof text - 1);
    close(file);
    if (size <= 0)
        return 0;
    text[size] = '\0';
    // The name in parentheses may hold anything, ")" included.
    const char* end = std::strrchr(text, ')');
    int parent = 0;
    char state = 0;
    if (!end || std::sscanf(end + 1, " %c %d", &state, &parent) != 2)
        return 0;
    return static_cast<pid_t>(parent);
}

// Kills every child of this process and reaps it, again and again, until
// none is left: as a subreaper this process inherits whatever its children's
// children leave behind, however they detached themselves, and they show up
// as its children in the next round.
void KillEveryDescendant(pid_t command, int& commandStatus)
{
    const pid_t self = getpid();
    for (;;)
    {
        std::vector<pid_t> children;
        DIR* processes = opendir("/proc");
        while (const dirent* entry = processes ? readdir(processes) : nullptr)
        {
            const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
            if (pid > 0 && ParentOf(pid) == self)
                children.push_back(pid);
        }
        if (processes)
            closedir(processes);
        if (children.empty())
            return;
        for (const pid_t child : children)
            kill(child, SIGKILL);
        for (const pid_t child : children)
        {
            int status = 0;
            if (waitpid(child, &status, 0) == command)
                commandStatus = status;
        }
    }
}

// Runs in the process between the helper and the command. It waits for the
// command, for the helper's request to stop it (the time limit), or for the
// helper's death, and then ends everything the command started before it
// ends itself, with the command's exit status or signal.
[[noreturn]] void Supervise(pid_t command)
{
    sigset_t awaited;
    sigemptyset(&awaited);
    sigaddset(&awaited, SIGCHLD);
    sigaddset(&awaited, SIGTERM);
    int status = 0;
    for (bool ended = false; !ended;)
    {
        siginfo_t info{};
        if (sigwaitinfo(&awaited, &info) < 0)
            continue;
        if (info.si_signo == SIGTERM)
        {
            status = W_EXITCODE(127, 0);
            break;
        }
        pid_t reaped;
        int reapedStatus = 0;
        while ((reaped = waitpid(-1, &reapedStatus, WNOHANG)) > 0)
            if (reaped == command)
            {
                status = reapedStatus;
                ended = true;
            }
    }
    KillEveryDescendant(command, status);
    if (WIFSIGNALED(status))
    {
        ::signal(WTERMSIG(status), SIG_DFL);
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_UNBLOCK, &all, nullptr);
        raise(WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}
}  // namespace

int RunPermittedCommand(const PermittedCommand& command, std::string* lastErrorLine)
{
    if (command.arguments.empty())
        return -1;
    std::vector<std::string> arguments = command.arguments;
    std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (command.home)
        environment.push_back("HOME=" + *command.home);
    if (command.clientUid)
        environment.push_back("KORVANE_CLIENT_UID=" + std::to_string(*command.clientUid));
    // A helper in a sandbox keeps its installer there too: the receipts it
    // keeps are the sandbox's.
    if (!Platform::SandboxFolder().empty())
        environment.push_back("KORVANE_SANDBOX=" + Platform::SandboxFolder());
    const int script = command.script ? command.script->Get() : -1;
    std::vector<char*> argv = NullTerminated(arguments);
    std::vector<char*> envp = NullTerminated(environment);

    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0)
        return -1;
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0)
    {
        close(errorPipe[0]);
        close(errorPipe[1]);
        return -1;
    }
    if (child == 0)
    {
        // The supervisor. A command outlives nothing of the helper's: when
        // the helper dies in the middle (the signal follows the forking
        // thread, which waits for the child below), the command and all it
        // started are killed rather than finishing an installation that the
        // updater has already recorded as failed. Its own process group lets
        // the helper signal the whole of it at once if it must.
        setpgid(0, 0);
        sigset_t awaited;
        sigemptyset(&awaited);
        sigaddset(&awaited, SIGCHLD);
        sigaddset(&awaited, SIGTERM);
        sigprocmask(SIG_BLOCK, &awaited, nullptr);
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent ||
            prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
            _exit(127);
        const pid_t supervisor = getpid();
        const pid_t command = fork();
        if (command < 0)
            _exit(127);
        if (command > 0)
        {
            close_range(3, ~0U, 0);
            Supervise(command);
        }
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != supervisor)
            _exit(127);
        ResetSignals();
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(errorPipe[1], 2);
        // The sealed uninstaller copy, the one descriptor a command keeps.
        if (script >= 0 && (dup2(script, 3) != 3 || fcntl(3, F_SETFD, 0) != 0))
            _exit(127);
        close_range(script >= 0 ? 4 : 3, ~0U, 0);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Set on both sides, so that the group exists whichever runs first.
    setpgid(child, child);
    close(errorPipe[1]);
    ErrorOutput errors(errorPipe[0]);
    const bool inTime = WaitWithin(child, errors, Platform::HelperCommandTimeLimit());
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
    {
        if (errno != EINTR)
            return -1;
    }
    // What the child wrote just before it ended.
    errors.Take();
    if (lastErrorLine)
        *lastErrorLine = errors.LastLineText();
    if (!inTime)
        return kCommandTimedOut;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace Korvane::Helper
