/*
 * Runs a function in a forked child under another user id and brings back its exit status. The
 * child can send lines through the report pipe and wait for a byte on the release socket; the
 * parent reads the lines, and Finish sends the byte and collects the child. Finish keeps the
 * status, so the destructor may call it again.
 */
#include "support/OtherUser.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace Korvane::Test
{

namespace
{
constexpr int kPatienceMs = 60000;

int StatusOf(int status)
{
    // A child ended by a signal gets 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
}  // namespace

bool DropToUser(uid_t uid)
{
    // The order matters: once setuid has given up root, the groups can no longer be changed.
    return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 && getuid() == uid;
}

UserProcess::UserProcess(uid_t uid, const Body& body)
{
    // A socket pair for the release, so that releasing a child that has
    // already ended raises no SIGPIPE.
    if (pipe(report_) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, release_) != 0)
        throw std::runtime_error("cannot make pipes");
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0)
    {
        close(report_[0]);
        close(release_[1]);
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        _exit(DropToUser(uid) ? body(*this) : 126);
    }
    close(report_[1]);
    close(release_[0]);
    report_[1] = release_[0] = -1;
}

UserProcess::~UserProcess()
{
    Finish();
    close(report_[0]);
}

void UserProcess::Report(const std::string& line)
{
    const std::string text = line + "\n";
    (void)!write(report_[1], text.data(), text.size());
}

// A byte, not the end of the pipe: siblings forked later hold its write end too.
void UserProcess::WaitForRelease()
{
    char byte;
    while (read(release_[0], &byte, 1) < 0 && errno == EINTR)
    {
    }
}

std::string UserProcess::NextReport()
{
    std::string line;
    char byte;
    pollfd ready{report_[0], POLLIN, 0};
    // The time limit applies to each byte, not to the whole line. On a timeout or the end of the
    // pipe, the text read so far is returned, possibly empty.
    while (poll(&ready, 1, kPatienceMs) > 0 && read(report_[0], &byte, 1) == 1 && byte != '\n')
        line += byte;
    return line;
}

int UserProcess::Finish()
{
    if (pid_ <= 0)
        return status_;
    if (release_[1] >= 0)
    {
        const char byte = 1;
        (void)!send(release_[1], &byte, 1, MSG_NOSIGNAL);
        close(release_[1]);
    }
    release_[1] = -1;
    int status = 0;
    for (int waited = 0; waited < kPatienceMs; waited += 10)
    {
        if (waitpid(pid_, &status, WNOHANG) == pid_)
        {
            pid_ = -1;
            return status_ = StatusOf(status);
        }
        usleep(10000);
    }
    // A child still running after about 60 seconds is killed, so the blocking waitpid that follows
    // can return.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status_ = StatusOf(status);
}

int RunAsUser(uid_t uid, const std::function<int()>& body)
{
    UserProcess child(uid, [&body](UserProcess&) { return body(); });
    return child.Finish();
}

}  // namespace Korvane::Test
