/*
 * Gives the tests temporary folders, scoped environment changes, file access, child processes with
 * captured output, and a private file system to run code on. TempDir and ScopedEnvironment undo
 * their work in their destructors. RunProcess and OnOwnFileSystem both fork, and both read their
 * pipes to the end before waiting, because a child blocked on a full pipe would never exit.
 */
#include "support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace Korvane::Test
{

TempDir::TempDir(const std::string& prefix)
{
    // An empty TMPDIR counts as unset.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
    // buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = buffer.data();
}

TempDir::~TempDir()
{
    boost::system::error_code ec;
    // Read-only folders (mounted images) must become writable to be removed.
    for (boost::filesystem::recursive_directory_iterator it(path_, ec), end; !ec && it != end;
         it.increment(ec))
    {
        // The status of the entry itself is asked for, so a link to a folder outside is not
        // followed and its target keeps its mode. A folder is opened up before the increment that
        // descends into it.
        if (boost::filesystem::is_directory(it->symlink_status()))
            boost::filesystem::permissions(it->path(), boost::filesystem::owner_all, ec);
    }
    boost::filesystem::remove_all(path_, ec);
}

// The old text is copied before the change, since setenv may invalidate what getenv returned.
// Scopes that change the same name must end in reverse order, or the wrong value is restored.
ScopedEnvironment::ScopedEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes)
{
    for (const auto& [name, value] : changes)
    {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        Apply(name, value);
    }
}

ScopedEnvironment::~ScopedEnvironment()
{
    for (const auto& [name, value] : saved_)
        Apply(name, value);
}

void ScopedEnvironment::Apply(const std::string& name, const std::optional<std::string>& value)
{
    // No value removes the variable, while an empty string sets it to empty.
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

// A file that cannot be opened gives an empty string, not an exception.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

namespace
{
// Takes at most 4096 bytes for each call; the rest waits for the next poll. End of file or a real
// error marks the pipe as closed, but an interrupted read leaves it open for another try.
void Drain(int fd, std::string& into, bool& open)
{
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0)
        into.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        open = false;
}
}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extraEnv, int timeoutSeconds)
{
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    // Inherited variables that extraEnv names are left out first, so each of those names appears
    // once, with the new value.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
    {
        std::string entry(*e);
        auto name = entry.substr(0, entry.find('='));
        if (!extraEnv.count(name))
            envStrings.push_back(entry);
    }
    for (const auto& [name, value] : extraEnv)
        envStrings.push_back(name + "=" + value);

    // These arrays point into args and envStrings, so neither may change before execve. They are
    // built before the fork, which leaves the child only system calls to make.
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : envStrings)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
    {
        // dup2 leaves the close-on-exec flag off the copies, so the program keeps its output and
        // error streams while the original pipe ends close by themselves.
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execve(program.c_str(), argv.data(), envp.data());
        // A program that cannot be started thus shows up as exit status 127, as in a shell.
        _exit(127);
    }
    // While the parent held these write ends open, its reads would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);

    ProcessResult result;
    bool outOpen = true, errOpen = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (outOpen || errOpen)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
        {
            kill(pid, SIGKILL);
            break;
        }
        // poll skips a negative descriptor, so a pipe that has ended no longer wakes the loop.
        pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0},
                         {errOpen ? errPipe[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            Drain(outPipe[0], result.out, outOpen);
        if (fds[1].revents)
            Drain(errPipe[0], result.err, errOpen);
    }
    close(outPipe[0]);
    close(errPipe[0]);

    int status = 0;
    // wait4 also reports the child's resource use; Linux gives ru_maxrss in KiB.
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR)
    {
    }
    result.peakMemoryKiB = usage.ru_maxrss;
    // An exit with 3 gives 3; a death by signal gives 128 plus its number, so a run killed at the
    // deadline gives 137.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Runs body in a child process with a fresh 64 MiB tmpfs over folder. Only the returned string
// comes back: anything else body changes in memory is lost with the child. Setup errors and
// exceptions arrive in that same string. The mount needs privileges, and it disappears with the
// child's mount namespace.
std::string OnOwnFileSystem(const std::string& folder, const std::function<std::string()>& body)
{
    boost::filesystem::create_directories(folder);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child == 0)
    {
        close(report[0]);
        std::string result;
        if (unshare(CLONE_NEWNS) != 0)
            result = std::string("unshare: ") + std::strerror(errno);
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            result = std::string("private mounts: ") + std::strerror(errno);
        else if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0)
            result = std::string("tmpfs: ") + std::strerror(errno);
        else
        {
            try
            {
                result = body();
            }
            catch (const std::exception& error)
            {
                result = std::string("exception: ") + error.what();
            }
        }
        for (size_t done = 0; done < result.size();)
        {
            const ssize_t wrote = write(report[1], result.data() + done, result.size() - done);
            if (wrote <= 0)
                break;
            done += static_cast<size_t>(wrote);
        }
        // _exit skips the exit handlers and stream buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        _exit(0);
    }
    close(report[1]);
    std::string result;
    char buffer[4096];
    for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) != 0;)
    {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        result.append(buffer, static_cast<size_t>(got));
    }
    close(report[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return "no child";
    // The number is the raw wait status, so a body that calls exit(1) is reported as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child ended with status " + std::to_string(status);
    return result;
}

// Returns a descriptor for the folder that holds the last part of relative: a/b/c makes a and a/b,
// opens a/b and leaves c alone. The caller closes it; it is -1 if a step could not be opened.
int OpenParentMaking(const std::string& root, const std::string& relative)
{
    int current = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t start = 0;
    for (size_t slash; current >= 0 && (slash = relative.find('/', start)) != std::string::npos;
         start = slash + 1)
    {
        const std::string part = relative.substr(start, slash - start);
        // The result is ignored because the folder may exist already; the openat below decides
        // whether the step worked.
        mkdirat(current, part.c_str(), 0755);
        const int next = openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(current);
        current = next;
    }
    return current;
}

std::string BuildPath(const std::string& relative)
{
    return std::string(KORVANE_BINARY_DIR) + "/" + relative;
}

std::string SourcePath(const std::string& relative)
{
    return std::string(KORVANE_SOURCE_DIR) + "/" + relative;
}

}  // namespace Korvane::Test
