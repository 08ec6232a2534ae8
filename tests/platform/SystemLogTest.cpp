// Where the helper's lines go, decided from its real standard error: the
// journal when the service manager connected it there, syslog when it leads
// nowhere (a detached helper), standard error otherwise.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/SystemLog.h"
#include "support/TestSupport.h"

using Korvane::Platform::ChooseSystemLogTarget;
using Korvane::Platform::SystemLogTarget;

namespace
{
// Runs the choice in a child whose standard error is the descriptor that
// prepare returns, with JOURNAL_STREAM naming it when journal is set.
int TargetInChild(const std::function<int()>& prepare, bool journal,
                  const char* journalStream = nullptr)
{
    const pid_t child = fork();
    if (child == 0)
    {
        const int fd = prepare();
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0)
            _exit(100);
        struct stat status
        {
        };
        fstat(STDERR_FILENO, &status);
        unsetenv("JOURNAL_STREAM");
        if (journal)
            setenv(
                "JOURNAL_STREAM",
                journalStream
                    ? journalStream
                    : (std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)).c_str(),
                1);
        _exit(static_cast<int>(ChooseSystemLogTarget()));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Socket()
{
    int pair[2];
    return socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0 ? pair[0] : -1;
}
}  // namespace

TEST(SystemLog, TargetFollowsWhereStandardErrorLeads)
{
    Korvane::Test::TempDir folder("kl");
    const std::string file = folder / "stderr";
    auto null = [] { return open("/dev/null", O_WRONLY); };
    auto regular = [&] { return open(file.c_str(), O_WRONLY | O_CREAT, 0600); };
    const struct
    {
        const char* name;
        std::function<int()> prepare;
        bool journal;
        const char* journalStream;
        SystemLogTarget expected;
    } cases[] = {
        {"/dev/null: a detached helper", null, false, nullptr, SystemLogTarget::Syslog},
        {"/dev/null even when named as the journal", null, true, nullptr, SystemLogTarget::Syslog},
        {"a file", regular, false, nullptr, SystemLogTarget::StandardError},
        {"the journal's stream", Socket, true, nullptr, SystemLogTarget::Journal},
        {"a socket that is not the journal's", Socket, true, "1:2", SystemLogTarget::StandardError},
        {"an unreadable JOURNAL_STREAM", Socket, true, "journal", SystemLogTarget::StandardError},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TargetInChild(c.prepare, c.journal, c.journalStream),
                  static_cast<int>(c.expected));
    }
}
