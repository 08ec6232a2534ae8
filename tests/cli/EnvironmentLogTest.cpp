#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "basictools/CLog.h"
#include "basictools/FailureTexts.h"
#include "support/OtherUser.h"
#include "support/Requirements.h"
#include "support/TestSupport.h"
#include "updater/cli/EnvironmentLog.h"

using Korvane::Failure;
using Korvane::FailureText;
using Korvane::Test::ReadFile;
using Korvane::Test::TempDir;
using Korvane::Test::WriteFile;
using Korvane::Updater::OpenLogFromEnvironment;

namespace
{

// The line on standard error that says why the log cannot be written.
std::string Unwritable(const std::string& file, const std::string& error)
{
    return "updater: " +
           FailureText(Failure::LogFileUnwritable, {{"PATH", file}, {"ERROR", error}}) + "\n";
}

size_t LineCount(const std::string& text)
{
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

class EnvironmentLog : public ::testing::Test
{
protected:
    void TearDown() override { CLog::DestroyInstance(); }

    // A file that root owns and keeps to itself, in a folder other users may
    // enter.
    std::string RootOnlyFile(const std::string& name) const
    {
        EXPECT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
        const std::string file = dir_ / name;
        WriteFile(file, "root's\n");
        EXPECT_EQ(::chmod(file.c_str(), 0600), 0);
        return file;
    }

    TempDir dir_;
};

TEST_F(EnvironmentLog, AppendsEveryCategoryAtInfoOrTheChosenLevel)
{
    const std::string file = dir_ / "updater.log";
    WriteFile(file, "kept from an earlier run\n");
    struct Case
    {
        const char* level;
        bool debugShown;
    };
    for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"debug", true}})
    {
        std::ostringstream err;
        OpenLogFromEnvironment(file.c_str(), c.level, err);
        EXPECT_EQ(err.str(), "");
        ASSERT_TRUE(CLog::GetInstance()->FileActive());
        // Categories that no line names, as well as those the program uses.
        CLog::GetInstance()->Log("download", CLog::Info, "info line");
        CLog::GetInstance()->Log("no_such_category", CLog::Info, "info of an unnamed category");
        CLog::GetInstance()->Log("web", CLog::Debug, "debug line");
        CLog::DestroyInstance();

        const std::string log = ReadFile(file);
        EXPECT_EQ(log.rfind("kept from an earlier run\n", 0), 0u) << log;
        EXPECT_NE(log.find("| download        | info   | info line\n"), std::string::npos) << log;
        EXPECT_NE(log.find("| info of an unnamed category\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("| debug line\n") != std::string::npos, c.debugShown) << log;
        WriteFile(file, "kept from an earlier run\n");
    }
}

TEST_F(EnvironmentLog, UnknownLevelSaysSoOnceAndLogsAtInfo)
{
    const std::string file = dir_ / "updater.log";
    std::ostringstream err;
    OpenLogFromEnvironment(file.c_str(), "verbose", err);
    EXPECT_EQ(err.str(),
              "updater: " + FailureText(Failure::LogLevelUnknown, {{"X", "verbose"}}) + "\n");
    CLog::GetInstance()->Log("install", CLog::Info, "at info");
    CLog::GetInstance()->Log("install", CLog::Debug, "at debug");
    CLog::DestroyInstance();
    const std::string log = ReadFile(file);
    EXPECT_NE(log.find("| at info\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("| at debug\n"), std::string::npos) << log;
}

// Each costs one line on standard error; the run goes on without a log.
TEST_F(EnvironmentLog, AFileThatCannotBeWrittenLeavesTheRunWithoutALog)
{
    struct Case
    {
        std::string name;
        std::string file;
        std::string reason;
    };
    ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0755), 0);
    const Case cases[] = {
        {"a folder", dir_ / "folder", "Is a directory"},
        {"a file in a missing folder", dir_ / "missing/updater.log", "No such file or directory"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::ostringstream err;
        OpenLogFromEnvironment(c.file.c_str(), "debug", err);
        EXPECT_EQ(LineCount(err.str()), 1u) << err.str();
        EXPECT_EQ(err.str(), Unwritable(c.file, c.reason));
        EXPECT_FALSE(CLog::GetInstance()->FileActive());
        EXPECT_FALSE(CLog::GetInstance()->IsEnabled("install", CLog::Assert));
        CLog::DestroyInstance();
    }
    struct stat info;
    EXPECT_NE(::stat((dir_ / "missing").c_str(), &info), 0);
}

// Root may write any file, so the file that cannot be written is tried by
// another user: one that root owns and keeps to itself.
TEST_F(EnvironmentLog, AFileOfAnotherUserIsRefusedWithOneLine)
{
    KORVANE_REQUIRE_ROOT();
    const std::string file = RootOnlyFile("root-only.log");
    const int status = Korvane::Test::RunAsUser(
        Korvane::Test::kNobodyUid,
        [&]
        {
            std::ostringstream err;
            OpenLogFromEnvironment(file.c_str(), nullptr, err);
            const bool oneLine = err.str() == Unwritable(file, "Permission denied");
            const bool noLog = !CLog::GetInstance()->FileActive();
            return oneLine && noLog ? 0 : 1;
        });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(file), "root's\n");
}

// A root run given a path in another user's folder: that user planted a link
// there to a file of root's, or a file or pipe of their own. Each is refused
// with one line, nothing is written through it, and the run goes on without
// a log; the user's own file is the control.
TEST_F(EnvironmentLog, OnlyTheUsersOwnRegularFileIsOpenedNeverALink)
{
    KORVANE_REQUIRE_ROOT();
    const std::string rootsFile = RootOnlyFile("root-only.conf");
    const std::string planted = dir_ / "planted";
    // The attacker's own folder: the kernel's protection of links in
    // sticky folders (fs.protected_symlinks) does not reach it.
    ASSERT_EQ(::mkdir(planted.c_str(), 0755), 0);
    ASSERT_EQ(::chown(planted.c_str(), Korvane::Test::kNobodyUid, Korvane::Test::kNobodyUid), 0);
    // The attacker, as another user: a link to root's file, a dangling link
    // where root would create one, a file and a pipe of their own.
    const int attacker = Korvane::Test::RunAsUser(
        Korvane::Test::kNobodyUid,
        [&]
        {
            const bool made = ::symlink(rootsFile.c_str(), (planted + "/link.log").c_str()) == 0 &&
                              ::symlink((dir_ / "created-by-root").c_str(),
                                        (planted + "/dangling.log").c_str()) == 0 &&
                              ::mkfifo((planted + "/pipe.log").c_str(), 0666) == 0;
            const int file = ::open((planted + "/theirs.log").c_str(), O_WRONLY | O_CREAT, 0666);
            return made && file >= 0 && ::close(file) == 0 ? 0 : 1;
        });
    ASSERT_EQ(attacker, 0);
    struct Case
    {
        std::string file;
        std::string reason;  // empty: the log is opened
    };
    const Case cases[] = {
        {planted + "/link.log", "it is a link"},
        {planted + "/dangling.log", "it is a link"},
        {planted + "/theirs.log", "it belongs to another user"},
        {planted + "/pipe.log", "No such device or address"},
        {"/dev/null", "it is not a regular file"},
        {dir_ / "own.log", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        std::ostringstream err;
        OpenLogFromEnvironment(c.file.c_str(), nullptr, err);
        CLog::GetInstance()->Log("install", CLog::Notice, "a line of the run");
        EXPECT_EQ(CLog::GetInstance()->FileActive(), c.reason.empty());
        CLog::DestroyInstance();
        EXPECT_EQ(err.str(), c.reason.empty() ? "" : Unwritable(c.file, c.reason));
    }
    EXPECT_EQ(ReadFile(rootsFile), "root's\n");
    EXPECT_NE(::access((dir_ / "created-by-root").c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile(planted + "/theirs.log"), "");
    EXPECT_NE(ReadFile(dir_ / "own.log").find("| a line of the run\n"), std::string::npos);
}

// A root run given a path through another user's folder: that user replaced
// a folder on the path with a link to one of root's. The log is not created
// or appended to there; the same path through root's own link is the control.
TEST_F(EnvironmentLog, NoFolderOnThePathIsALinkAnotherUserPlaced)
{
    KORVANE_REQUIRE_ROOT();
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    const std::string rootsFolder = dir_ / "roots";
    ASSERT_EQ(::mkdir(rootsFolder.c_str(), 0700), 0);
    WriteFile(rootsFolder + "/updater.log", "root's\n");
    const std::string planted = dir_ / "planted";
    ASSERT_EQ(::mkdir(planted.c_str(), 0755), 0);
    ASSERT_EQ(::chown(planted.c_str(), Korvane::Test::kNobodyUid, Korvane::Test::kNobodyUid), 0);
    const int attacker = Korvane::Test::RunAsUser(
        Korvane::Test::kNobodyUid,
        [&] { return ::symlink(rootsFolder.c_str(), (planted + "/logs").c_str()) == 0 ? 0 : 1; });
    ASSERT_EQ(attacker, 0);
    ASSERT_EQ(::symlink(rootsFolder.c_str(), (dir_ / "own-link").c_str()), 0);

    for (const std::string& file : {planted + "/logs/updater.log", planted + "/logs/new.log"})
    {
        SCOPED_TRACE(file);
        std::ostringstream err;
        OpenLogFromEnvironment(file.c_str(), nullptr, err);
        CLog::GetInstance()->Log("install", CLog::Notice, "a line of the run");
        EXPECT_FALSE(CLog::GetInstance()->FileActive());
        CLog::DestroyInstance();
        EXPECT_EQ(err.str(), Unwritable(file, "a folder on its path is a link in another user's folder"));
    }
    EXPECT_EQ(ReadFile(rootsFolder + "/updater.log"), "root's\n");
    EXPECT_NE(::access((rootsFolder + "/new.log").c_str(), F_OK), 0);

    std::ostringstream err;
    OpenLogFromEnvironment((dir_ / "own-link/updater.log").c_str(), nullptr, err);
    CLog::GetInstance()->Log("install", CLog::Notice, "a line of the run");
    EXPECT_TRUE(CLog::GetInstance()->FileActive());
    CLog::DestroyInstance();
    EXPECT_EQ(err.str(), "");
    EXPECT_NE(ReadFile(rootsFolder + "/updater.log").find("| a line of the run\n"), std::string::npos);
}

TEST_F(EnvironmentLog, WithoutTheVariableNothingIsOpened)
{
    std::ostringstream err;
    OpenLogFromEnvironment(nullptr, "debug", err);
    OpenLogFromEnvironment("", "debug", err);
    EXPECT_EQ(err.str(), "");
    EXPECT_FALSE(CLog::GetInstance()->FileActive());
    EXPECT_FALSE(CLog::GetInstance()->IsEnabled("install", CLog::Assert));
}

}  // namespace
