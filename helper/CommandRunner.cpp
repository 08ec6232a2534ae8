#include "helper/CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/ServiceManager.h"

#include "platform/SystemPaths.h"

namespace Korvane::Helper
{

namespace
{
std::vector<char*> NullTerminated(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// False when the child outlived limit: then its whole process group (the
// command and whatever it started) has been killed and the child reaped.
bool WaitWithin(pid_t child, std::chrono::milliseconds limit)
{
    const int exited = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (exited < 0)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool inTime = false;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd ready{exited, POLLIN, 0};
        const int result = left > 0 ? poll(&ready, 1, static_cast<int>(left)) : 0;
        if (result < 0 && errno == EINTR)
            continue;
        inTime = result != 0;
        break;
    }
    close(exited);
    if (inTime)
        return true;
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    return false;
}
}  // namespace

int RunPermittedCommand(const PermittedCommand& command)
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

    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0)
        return -1;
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
        // The sealed uninstaller copy, the one descriptor a command keeps.
        if (script >= 0 && (dup2(script, 3) != 3 || fcntl(3, F_SETFD, 0) != 0))
            _exit(127);
        close_range(script >= 0 ? 4 : 3, ~0U, 0);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Set on both sides, so that the group exists whichever runs first.
    setpgid(child, child);
    const bool inTime = WaitWithin(child, Platform::HelperCommandTimeLimit());
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
    {
        if (errno != EINTR)
            return -1;
    }
    if (!inTime)
        return kCommandTimedOut;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace Korvane::Helper
