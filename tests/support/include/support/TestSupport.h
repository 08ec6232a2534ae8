// Shared fixtures for the test suites: fresh temporary folders, whole-file
// reads and writes, and child processes whose output and status are captured.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Korvane::Test
{

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away. Short on purpose: socket paths inside it
// must stay below 107 bytes.
class TempDir
{
public:
    explicit TempDir(const std::string& prefix = "kt");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Environment variables set (a value) or unset (none) for the life of the
// object, then put back as they were. For tests whose code reads the
// environment; not while other threads read it.
class ScopedEnvironment
{
public:
    explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& changes);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    static void Apply(const std::string& name, const std::optional<std::string>& value);

    std::map<std::string, std::optional<std::string>> saved_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

struct ProcessResult
{
    int exitStatus = -1;      // exit code, or 128 + signal number
    long peakMemoryKiB = -1;  // the most resident memory the program had
    std::string out;
    std::string err;
};

// Runs a program by absolute path with the given arguments (argv[0] is the
// path) and extra environment entries; waits for it, at most timeoutSeconds.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extraEnv = {},
                         int timeoutSeconds = 60);

// Runs body in a child process with a mount namespace of its own, in which a
// fresh tmpfs covers folder (made when missing; the tmpfs is 0755, as a
// folder root makes): a second file system for the child alone, gone when it
// ends. What body returns comes back: empty
// for success, otherwise what went wrong; a failure to set the file system
// up is reported the same way. Needs root.
std::string OnOwnFileSystem(const std::string& folder, const std::function<std::string()>& body);

// A descriptor of the folder that will hold relative below root, its folders
// made on the way (0755) one at a time from root's descriptor, so that the
// whole path may be longer than any path the kernel takes at once; -1 when a
// folder cannot be made or opened. The caller closes it.
int OpenParentMaking(const std::string& root, const std::string& relative);

// Absolute path of a file produced by the build (relative to the build root).
std::string BuildPath(const std::string& relative);
std::string SourcePath(const std::string& relative);

}  // namespace Korvane::Test
