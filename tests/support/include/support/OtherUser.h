// Attacks run as another local user: the tests run as root, so each attacker
// is a forked child that drops to an unprivileged uid before it acts. The
// child reports lines to the test and can hold what it opened until the test
// releases it. Created and used by one test thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace Korvane::Test
{

constexpr uid_t kNobodyUid = 65534;

// setgroups, setgid and setuid to uid (its own group); false when any failed.
bool DropToUser(uid_t uid);

class UserProcess
{
public:
    // The child's exit status is body's result (126 when it could not drop).
    using Body = std::function<int(UserProcess& self)>;

    UserProcess(uid_t uid, const Body& body);
    ~UserProcess();
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;

    // Child side.
    void Report(const std::string& line);
    void WaitForRelease();

    // Test side: the next reported line (empty when the child ended first),
    // and the end: release, wait, exit status (128 + signal when killed).
    std::string NextReport();
    int Finish();

private:
    pid_t pid_ = -1;
    int status_ = -1;
    int report_[2] = {-1, -1};
    int release_[2] = {-1, -1};
};

// Runs body as uid in a child and returns its exit status.
int RunAsUser(uid_t uid, const std::function<int()>& body);

}  // namespace Korvane::Test
