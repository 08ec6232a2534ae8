#include "helper/CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace Korvane::Helper
{

namespace
{
constexpr int kErrorPollMs = 100;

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

// Passes the child's error output through to ours, keeping its last line,
// until the child has exited (a grandchild holding the pipe cannot stall it).
// Returns with the child reaped, its wait status in status; false when
// waiting failed.
bool PassErrorsUntilExit(pid_t child, int errors, LastLine& line, int& status)
{
    char buffer[4096];
    bool open = true;
    for (;;)
    {
        if (open)
        {
            pollfd readable{errors, POLLIN, 0};
            if (poll(&readable, 1, kErrorPollMs) > 0)
            {
                const ssize_t n = read(errors, buffer, sizeof buffer);
                if (n > 0)
                {
                    line.Add(buffer, static_cast<size_t>(n));
                    (void)!write(STDERR_FILENO, buffer, static_cast<size_t>(n));
                    continue;
                }
                open = n < 0 && (errno == EINTR || errno == EAGAIN);
            }
        }
        const pid_t done = waitpid(child, &status, open ? WNOHANG : 0);
        if (done == child)
            break;
        if (done < 0 && errno != EINTR)
            return false;
    }
    // What the child wrote just before it ended.
    for (ssize_t n; open && (n = read(errors, buffer, sizeof buffer)) > 0;)
    {
        line.Add(buffer, static_cast<size_t>(n));
        (void)!write(STDERR_FILENO, buffer, static_cast<size_t>(n));
    }
    return true;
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
    std::vector<char*> argv = NullTerminated(arguments);
    std::vector<char*> envp = NullTerminated(environment);

    int errors[2];
    if (pipe2(errors, O_CLOEXEC) != 0)
        return -1;
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0)
    {
        close(errors[0]);
        close(errors[1]);
        return -1;
    }
    if (child == 0)
    {
        // A command outlives nothing of the helper's: when the helper dies in
        // the middle (the signal follows the forking thread, which waits for
        // the child below), the command is killed rather than finishing an
        // installation that the updater has already recorded as failed. Its
        // own process group lets the whole of it be signalled at once.
        setpgid(0, 0);
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(127);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(errors[1], 2);
        close_range(3, ~0U, 0);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(errors[1]);
    fcntl(errors[0], F_SETFL, O_NONBLOCK);
    LastLine line;
    int status = 0;
    const bool waited = PassErrorsUntilExit(child, errors[0], line, status);
    close(errors[0]);
    if (lastErrorLine)
        *lastErrorLine = line.Text();
    if (!waited)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace Korvane::Helper
