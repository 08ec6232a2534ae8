/*
 * Checks the basic tools from outside: exception text, singletons made on first use, folder and
 * path lookup, and MD5 digests of files. The singleton tests steer threads with counters and
 * promises at namespace scope, and they expect the ids 1 and 2, so each of them has to run once
 * per process. One path test forks and runs this same program again, filtered to a single other
 * test, and judges it by its exit status. The digests are compared with fixed values or with the
 * system's md5sum.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <future>
#include <thread>
#include <vector>

#include "basictools/CException.h"
#include "basictools/CSingleton.h"
#include "basictools/FileMD5.h"
#include "basictools/Resources.h"
#include "support/TestSupport.h"

using namespace Korvane;
using Korvane::Test::TempDir;
using Korvane::Test::WriteFile;

TEST(CException, CarriesItsSourceLocation)
{
    EXPECT_STREQ(CException("bad", "x/y", 7).what(), "bad(x/y:7)");
    EXPECT_STREQ(CException("", "x/y", 7).what(), "(x/y:7)");
    try
    {
        // Only the start of the text is compared, since rfind at position 0 tests a prefix; the
        // line number may change when the test moves.
        throw CException("thrown", __FILE__, __LINE__);
    }
    catch (const std::exception& e)
    {
        // The build makes source paths relative to the project root.
        EXPECT_TRUE(std::string(e.what()).rfind("thrown(tests/basictools/FoundationTest.cpp:", 0) ==
                    0)
            << e.what();
    }
}

namespace
{
std::atomic<int> constructed{0};
struct Counted : CSingleton<Counted>
{
    Counted()
    {
        // Keeps the first construction unfinished long enough for the other threads to arrive in
        // the middle of it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        id = ++constructed;
    }
    int id = 0;
};

struct Throwing : CSingleton<Throwing>
{
    Throwing() { throw std::runtime_error("no"); }
};
}  // namespace

namespace
{
// The first object's destructor waits until the test lets it finish.
std::atomic<int> dyingConstructed{0};
std::promise<void> dyingStarted;
std::promise<void> dyingRelease;
struct Dying : CSingleton<Dying>
{
    Dying() : id(++dyingConstructed) {}
    ~Dying()
    {
        // Only the first object takes part in the handshake. A promise can be set once, so a
        // second set_value would throw out of a destructor and end the program.
        if (id != 1)
            return;
        dyingStarted.set_value();
        dyingRelease.get_future().wait();
    }
    int id;
};
}  // namespace

// A caller that comes while the object is being deleted is never handed the
// dying object: it waits, then gets a new one.
TEST(CSingleton, CallerDuringDestructionWaitsForANewObject)
{
    Dying::GetInstance();
    std::thread destroyer([] { Dying::DestroyInstance(); });
    // Without this wait the second caller could come before the deletion starts and rightly get
    // object 1.
    dyingStarted.get_future().wait();
    auto other = std::async(std::launch::async, [] { return Dying::GetInstance(); });
    // The time-out shows that the caller is blocked; only then is the destructor let go, and the
    // caller must end up with object 2.
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    dyingRelease.set_value();
    destroyer.join();
    Dying* const got = other.get();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->id, 2);
    Dying::DestroyInstance();
}

TEST(CSingleton, RacingFirstCallersShareOneObject)
{
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own slot without a lock and nothing is
    // reallocated.
    std::vector<Counted*> seen(8, nullptr);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = Counted::GetInstance(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(constructed.load(), 1);
    for (Counted* p : seen)
        EXPECT_EQ(p, seen[0]);

    Counted::DestroyInstance();
    // Destroying when there is no instance must do nothing; the next GetInstance then constructs
    // object 2.
    Counted::DestroyInstance();
    EXPECT_EQ(Counted::GetInstance()->id, 2);
    Counted::DestroyInstance();
}

TEST(CSingleton, AFailedConstructionLeavesNoInstance)
{
    EXPECT_THROW(Throwing::GetInstance(), std::runtime_error);
    // The second call must throw too: it tries the construction again instead of handing out a
    // null or half-built object.
    EXPECT_THROW(Throwing::GetInstance(), std::runtime_error);
}

TEST(SpecialFolders, ExpandTheHomeFolder)
{
    ::setenv("HOME", "/Users/u", 1);
    std::string folder = "unchanged";
    EXPECT_FALSE(GetSpecialFolder(8, folder));
    EXPECT_EQ(folder, "unchanged");
    // Indexes 1 and 2 succeed with an empty path, so callers must tell failure by the return value
    // and not by the text.
    const std::pair<unsigned, std::string> expected[] = {
        {0, "/Library/"},           {1, ""},          {2, ""},  {3, "/Users/u/Desktop/"},
        {4, "/Users/u/Downloads/"}, {5, "/Users/u/"}, {6, "/"}, {7, "/Users/u/Documents/"},
    };
    for (const auto& [index, path] : expected)
    {
        ASSERT_TRUE(GetSpecialFolder(index, folder));
        EXPECT_EQ(folder, path) << index;
    }
    ::unsetenv("HOME");
    // Without HOME the call still succeeds and the tilde stays in the path unexpanded.
    ASSERT_TRUE(GetSpecialFolder(4, folder));
    EXPECT_EQ(folder, "~/Downloads/");
}

TEST(Paths, ParentFolder)
{
    // One trailing slash or backslash is dropped before the cut at the last slash: "/a/b/" gives
    // "/a" and "a/b\" gives "a". The cut removes a single slash, so "/a//b" keeps one and gives
    // "/a/". A path directly under the root has the parent "", not "/".
    const std::pair<std::string, std::string> cases[] = {
        {"/a/b/c.txt", "/a/b"}, {"/a/b/", "/a"},  {"/a", ""}, {"a", ""}, {"/", ""}, {"", ""},
        {"a/b\\", "a"},         {"/a//b", "/a/"},
    };
    for (const auto& [path, parent] : cases)
        EXPECT_EQ(GetParentFolder(path), parent) << path;
}

TEST(Paths, ModulePathIsThisExecutable)
{
    // RunModulePathTestAs names this test in its filter, so the two must be renamed together.
    const std::string path = GetModuleFullPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "test_basictools");
    EXPECT_EQ(path.find("/./"), std::string::npos);
}

namespace
{
// Runs the test above again in this program started as argv0 from the root
// folder; its exit status.
int RunModulePathTestAs(const char* argv0)
{
    char self[PATH_MAX];
    if (!realpath("/proc/self/exe", self))
        return -1;
    const pid_t child = fork();
    if (child == 0)
    {
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        if (chdir("/") != 0)
            _exit(126);
        // The file that execv runs is self; argv0 is only what the program is told about its own
        // name.
        const char* argv[] = {argv0, "--gtest_filter=Paths.ModulePathIsThisExecutable", nullptr};
        execv(self, const_cast<char* const*>(argv));
        // Reached only when execv fails. _exit leaves without running the exit handlers copied
        // from the parent.
        _exit(127);
    }
    int status = 0;
    // A failed fork, a failed wait and a death by signal all give -1, which no exit status can
    // equal.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}
}  // namespace

// Started through PATH a program sees a bare name in argv[0], and a caller
// can put any name there; the module path must not follow either.
TEST(Paths, ModulePathDoesNotComeFromArgv0)
{
    for (const char* argv0 : {"test_basictools", "/bin/sh"})
        EXPECT_EQ(RunModulePathTestAs(argv0), 0) << argv0;
}

TEST(ResourcesObject, KnowsDataFolderAndProgramName)
{
    Resources* resources = Resources::GetInstance();
    EXPECT_EQ(resources->GetProgramDataPath(), "/Library");
    EXPECT_EQ(resources->GetProductName(), "test_basictools");
    EXPECT_EQ(resources->GetResourcesFolder(), "");
    resources->SetResourcesFolder("/r");
    EXPECT_EQ(resources->GetResourcesFolder(), "/r");
    // The object is shared by the whole process, so the folder is put back to empty for whatever
    // runs next.
    resources->SetResourcesFolder("");
}

TEST(FileMD5, MatchesTheDigestOfTheWholeFile)
{
    TempDir dir;
    struct Case
    {
        std::string content, digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {std::string(8192, 'a'), "d3ff7f4e0e5e8e3e6b9d6a9c8a3e5a24"},
    };
    for (const auto& c : cases)
    {
        WriteFile(dir / "f", c.content);
        std::string digest;
        ASSERT_TRUE(FileMD5(dir / "f", digest));
        if (c.content.size() == 8192)
        {
            // Cross-check a block-sized file against the system's md5sum.
            auto run = Korvane::Test::RunProcess("/usr/bin/md5sum", {"md5sum", dir / "f"});
            // md5sum prints the 32 hex digits first and the file name after them.
            EXPECT_EQ(digest, run.out.substr(0, 32));
        }
        else
        {
            EXPECT_EQ(digest, c.digest);
        }
    }
    std::string untouched = "x";
    EXPECT_FALSE(FileMD5(dir / "missing", untouched));
    EXPECT_EQ(untouched, "x");
}

TEST(FileMD5, SpansManyBlocks)
{
    TempDir dir;
    std::string content;
    // The pattern shifts by one every 256 bytes (byte 0 is 0, byte 256 is 1), so neighbouring
    // blocks differ and a block read twice or out of order changes the digest.
    for (int i = 0; i < 100000; ++i)
        content += static_cast<char>(i * 7 + i / 256);
    WriteFile(dir / "big", content);
    std::string digest;
    ASSERT_TRUE(FileMD5(dir / "big", digest));
    auto run = Korvane::Test::RunProcess("/usr/bin/md5sum", {"md5sum", dir / "big"});
    EXPECT_EQ(digest, run.out.substr(0, 32));
}
