// The sandbox that relocates every system location of the platform layer for
// one test: a fresh short folder under /tmp (socket paths inside it must stay
// within 107 bytes) named by KORVANE_SANDBOX for this process and its
// children. Tearing down stops any helper recorded in it and removes it.
// Also a child process that is always stopped, for helpers a test starts
// itself. Used by one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Korvane::Test
{

class Sandbox
{
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Writes the approval record ("grant", "refuse", ...).
    void SetApproval(const std::string& answer) const;
    // Makes "<sandbox>/resources" carry the build's helper, property list and
    // tools (as links), so the platform layer finds them there.
    void CarryBuildFiles() const;

private:
    void StopRecordedHelper() const;

    std::string path_;
};

class ChildProcess
{
public:
    // beforeExec runs in the child just before it executes the program (to
    // lower a resource limit, say).
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& extraEnvironment = {},
                 const std::function<void()>& beforeExec = nullptr);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    bool Running();
    // SIGTERM, then SIGKILL when it has not exited within five seconds; the status.
    int Stop();

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

bool WaitForPath(const std::string& path, std::chrono::milliseconds limit);

// Stops a process by SIGTERM, then SIGKILL after five seconds, and waits until
// it is gone (it need not be our child).
void StopProcess(pid_t pid);

}  // namespace Korvane::Test
