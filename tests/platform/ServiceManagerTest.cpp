// The helper's place under the service manager, in a sandbox: blessing writes
// unit files that systemd's own checker accepts, installs all or nothing when
// the unit folder or the manager refuses, replaces an active installation
// without stopping its socket, and removal takes away the units, the helper
// and its configuration but nothing beside them. An executable
// "<sandbox>/systemctl" stands in for the manager's control program and
// records how it was asked.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "platform/HelperBless.h"
#include "platform/HelperConfiguration.h"
#include "platform/ServiceManager.h"
#include "platform/SystemPaths.h"
#include "platform/ToolPaths.h"
#include "platform/XpcConnection.h"
#include "platform/XpcSocket.h"
#include "support/CapturedLog.h"
#include "support/Sandbox.h"
#include "support/TestSupport.h"

using namespace Korvane::Platform;
namespace fs = boost::filesystem;
namespace kt = Korvane::Test;

namespace
{
// Serves twice: BlessingWritesUnitsThatSystemdAccepts first probes this path, to skip where the
// tool is absent, and then runs it.
const char* const kSystemdAnalyze = "/usr/bin/systemd-analyze";

// Asks UnitFolder() at each call instead of keeping a constant, because the folder lies in the
// sandbox of the running test.
std::string SocketUnitPath()
{
    return UnitFolder() + "/" + kHelperSocketUnit;
}

std::string ServiceUnitPath()
{
    return UnitFolder() + "/" + kHelperServiceUnit;
}

// Gives 0 when the helper has recorded no process, as happens under a service manager.
// ProcessGone() takes 0 as gone, so callers need no separate check for a missing file.
pid_t RecordedPid()
{
    std::ifstream in(HelperPidPath());
    // A stream that could not be opened leaves the variable untouched, so this zero is what a
    // missing file returns.
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// Makes a real connection instead of looking for the socket's file, since such a file can outlive
// the process that listened on it.
bool Serving()
{
    const int probe = Korvane::Xpc::ConnectToService(kHelperLabel, true);
    if (probe < 0)
        return false;
    close(probe);
    return true;
}

// A zombie that nobody has reaped yet counts as gone.
bool ProcessGone(pid_t pid)
{
    // Signal 0 only asks whether the process exists. The test for a positive number must come
    // first, because kill() with 0 or a negative number addresses whole process groups.
    if (pid <= 0 || kill(pid, 0) != 0)
        return true;
    const std::string stat = kt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The program's name stands in parentheses before the state letter and may itself hold spaces
    // and parentheses, so the last ") " counts: in "412 (a) b) Z 1" it is the one before Z, and
    // the letter is two characters further on.
    const auto state = stat.rfind(") ");
    return state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0;
}

// The lines of the log at level "error".
std::vector<std::string> ErrorLines(const kt::CapturedLog& log)
{
    std::vector<std::string> lines;
    std::istringstream text(log.Text());
    for (std::string line; std::getline(text, line);)
    {
        // The level has a column of its own between bars, as in "install | error | text", so a
        // message that merely contains the word error is not counted.
        if (line.find("| error ") != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

// Every file below folder, by path relative to it.
std::set<std::string> FilesBelow(const std::string& folder)
{
    std::set<std::string> files;
    // With an error code the walk does not throw for a folder that is missing: the set is simply
    // empty. The tests rely on this where nothing may be installed. Folders met on the way are
    // entries too.
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        files.insert(fs::relative(it->path(), folder).string());
    return files;
}

class ServiceManagerTest : public ::testing::Test
{
protected:
    // Fills the sandbox's resources folder, where the platform code looks for the helper and its
    // property list. Blessing needs them there.
    void SetUp() override { sandbox.CarryBuildFiles(); }

    // A stand-in control program that records its arguments, one call a
    // line, and fails the calls whose first argument is refusedCommand.
    void StandInManager(const std::string& refusedCommand = "") const
    {
        // A test that never calls this has no systemctl in its sandbox, and blessing then starts
        // the helper detached.
        const std::string program = sandbox / "systemctl";
        fs::remove(program);
        // The call is recorded before the refusal is decided, so refused calls appear in the
        // record too. With an empty refusedCommand the comparison matches no call that has an
        // argument, and every such call succeeds.
        kt::WriteFile(program, "#!/bin/sh\necho \"$*\" >> '" + CallsPath() + "'\n[ \"$1\" = '" +
                                   refusedCommand + "' ] && exit 1\nexit 0\n");
        fs::permissions(program, fs::owner_all);
    }

    std::string CallsPath() const { return sandbox / "systemctl.calls"; }
    // Empty when nothing was recorded. Tests delete the record between two steps so that the next
    // comparison sees the calls of the later step alone.
    std::string Calls() const { return fs::exists(CallsPath()) ? kt::ReadFile(CallsPath()) : ""; }

    kt::Sandbox sandbox;
};
}  // namespace

TEST_F(ServiceManagerTest, BlessingWritesUnitsThatSystemdAccepts)
{
    if (access(kSystemdAnalyze, X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    kt::CapturedLog log({"install"});
    ASSERT_TRUE(BlessHelper()) << log.Text();
    EXPECT_TRUE(log.Contains("No service manager runs: the helper is started detached"));

    const std::string socketUnit = kt::ReadFile(SocketUnitPath());
    const std::string serviceUnit = kt::ReadFile(ServiceUnitPath());
    // The socket must be the very one that clients compute for themselves. The line break at the
    // end of the searched text makes the whole value match, not just the beginning of a longer
    // path.
    EXPECT_NE(socketUnit.find(
                  "ListenStream=" + Korvane::Xpc::ServiceSocketPath(kHelperLabel, true) + "\n"),
              std::string::npos);
    EXPECT_NE(serviceUnit.find("ExecStart=" + HelperExecutablePath() + "\n"), std::string::npos);
    // The argument list starts with the program's own name, as argv does. "--man=no" keeps the
    // verdict from depending on which manual pages are installed.
    const auto verify = kt::RunProcess(kSystemdAnalyze, {kSystemdAnalyze, "verify", "--man=no",
                                                         SocketUnitPath(), ServiceUnitPath()});
    EXPECT_EQ(verify.exitStatus, 0) << verify.out << verify.err;
}

TEST_F(ServiceManagerTest, UnitFolderThatCannotBeWrittenInstallsNothing)
{
    // Root writes any folder, so a file stands where the folder should be.
    kt::WriteFile(sandbox / "units", "");
    kt::CapturedLog log({"install"});
    EXPECT_FALSE(BlessHelper());

    const auto errors = ErrorLines(log);
    // One failure gives exactly one error line, and that line names the folder at fault.
    ASSERT_EQ(errors.size(), 1u) << log.Text();
    EXPECT_NE(errors[0].find(UnitFolder()), std::string::npos) << errors[0];
    EXPECT_FALSE(fs::exists(HelperInstallFolder()))
        << "left: " << FilesBelow(HelperInstallFolder()).size();
    // Neither a recorded process nor a listener: the failure also keeps the detached helper from
    // being started.
    EXPECT_FALSE(fs::exists(HelperPidPath()));
    EXPECT_FALSE(Serving());
}

TEST_F(ServiceManagerTest, RefusedUnitsLeaveTheEarlierInstallationAsItWas)
{
    struct Case
    {
        const char* name;
        // Whether a complete installation is in place before the blessing that gets refused.
        bool earlier;
        const char* refused;
    };
    // "try-restart" is refused only over an earlier installation, because a first blessing never
    // issues it: there is no service to restart yet.
    const Case cases[] = {{"fresh, reload refused", false, "daemon-reload"},
                          {"fresh, enable refused", false, "enable"},
                          {"over an earlier one, reload refused", true, "daemon-reload"},
                          {"over an earlier one, restart refused", true, "try-restart"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(sandbox / "systemctl");
        ASSERT_TRUE(RemoveInstalledHelper());
        // Both sets stay empty in the fresh cases, so the comparison of the unit folder below then
        // demands that no unit is left.
        std::set<std::string> home, units;
        HelperConfiguration before;
        if (c.earlier)
        {
            StandInManager();
            HelperConfiguration earlier;
            earlier.Permit({"/opt/product-a/bin/updater", 1000});
            // The configuration is written before the first blessing, so its folder has to be made
            // by hand. It gives the installation a permitted client that a failed blessing could
            // lose.
            fs::create_directories(HelperInstallFolder());
            ASSERT_TRUE(WriteHelperConfiguration(HelperConfigurationPath(), earlier));
            ASSERT_TRUE(BlessHelper());
            home = FilesBelow(HelperInstallFolder());
            units = FilesBelow(UnitFolder());
            // Read after the first blessing, so the baseline is the file as that blessing left it
            // and not as the test wrote it.
            ASSERT_TRUE(ReadHelperConfiguration(HelperConfigurationPath(), before));
        }
        StandInManager(c.refused);
        kt::CapturedLog log({"install"});
        EXPECT_FALSE(BlessHelper());

        const auto errors = ErrorLines(log);
        ASSERT_EQ(errors.size(), 1u) << log.Text();
        EXPECT_NE(errors[0].find(std::string("systemctl ") + c.refused), std::string::npos)
            << errors[0];
        // The comparison is by name, so a temporary or backup file left by the rollback shows up
        // as an extra entry.
        EXPECT_EQ(FilesBelow(UnitFolder()), units);
        // A fresh attempt must take away even the folder it made, while an earlier installation
        // keeps its own.
        EXPECT_EQ(fs::exists(HelperInstallFolder()), c.earlier);
        if (!c.earlier)
            continue;
        EXPECT_EQ(FilesBelow(HelperInstallFolder()), home);
        HelperConfiguration after;
        ASSERT_TRUE(ReadHelperConfiguration(HelperConfigurationPath(), after));
        EXPECT_EQ(after.permittedClients, before.permittedClients);
    }
}

TEST_F(ServiceManagerTest, SecondBlessingReplacesTheUnitsWithoutStoppingTheSocket)
{
    StandInManager();
    ASSERT_TRUE(BlessHelper());
    // Only the socket unit is enabled and started; the service unit is not mentioned.
    EXPECT_EQ(Calls(), std::string("daemon-reload\nenable --now ") + kHelperSocketUnit + "\n");
    EXPECT_FALSE(fs::exists(HelperPidPath())) << "the service manager starts the helper";
    // Starts a new record, so that the next comparison holds the second blessing's calls alone.
    fs::remove(CallsPath());

    ASSERT_TRUE(BlessHelper());
    // The socket keeps listening throughout; only a running service restarts
    // (clients meanwhile wait in the socket's queue).
    EXPECT_EQ(Calls(), std::string("daemon-reload\nenable --now ") + kHelperSocketUnit +
                           "\ntry-restart " + kHelperServiceUnit + "\n");
    // The extra parentheses are needed: the preprocessor would take the comma between the braces
    // as one between macro arguments.
    EXPECT_TRUE(FilesBelow(UnitFolder()) ==
                (std::set<std::string>{kHelperSocketUnit, kHelperServiceUnit}))
        << "no temporary or backup file stays";
}

TEST_F(ServiceManagerTest, RemovalLeavesNoUnitHelperOrConfigurationAndKeepsTheReceipts)
{
    struct Case
    {
        const char* name;
        bool managed;
    };
    for (const Case& c : {Case{"no service manager", false}, Case{"service manager", true}})
    {
        SCOPED_TRACE(c.name);
        if (c.managed)
            StandInManager();
        ASSERT_TRUE(BlessHelper());
        // Under the manager no process is recorded, so this is 0 and the later ProcessGone() check
        // holds trivially. Without one it is the live helper that removal has to end.
        const pid_t detached = RecordedPid();
        // Receipts live beside the helper's home.
        fs::create_directories(sandbox / "receipts");
        const std::string receipt = sandbox / "receipts/Product.receipt";
        kt::WriteFile(receipt, "receipt");
        // Drops the calls made by the blessing, so that the record compared below is the removal's
        // own.
        fs::remove(CallsPath());

        // Removal runs as a separate process through the built helper, which learns its sandbox
        // from the environment.
        const std::string helper = kt::BuildPath("libexec/korvane/InstallHelper");
        const auto removal =
            kt::RunProcess(helper, {helper, "--remove"}, {{"KORVANE_SANDBOX", sandbox.Path()}});
        EXPECT_EQ(removal.exitStatus, 0) << removal.err;
        EXPECT_FALSE(fs::exists(SocketUnitPath()));
        EXPECT_FALSE(fs::exists(ServiceUnitPath()));
        EXPECT_FALSE(fs::exists(HelperInstallFolder()));
        EXPECT_FALSE(fs::exists(HelperPidPath()));
        EXPECT_FALSE(Serving());
        EXPECT_TRUE(ProcessGone(detached)) << "the detached helper still runs";
        EXPECT_EQ(kt::ReadFile(receipt), "receipt");
        if (c.managed)
        {
            // Order matters: the manager stops and disables the units while it still knows them,
            // and reloads last to forget them.
            EXPECT_EQ(Calls(), std::string("disable --now ") + kHelperSocketUnit + " " +
                                   kHelperServiceUnit + "\ndaemon-reload\n");
        }
        EXPECT_NE(removal.err.find("Removed the helper"), std::string::npos) << removal.err;
    }
}

// Blessing through pkexec runs the helper with the updater's standard output
// and error: neither the helper's lines nor what systemctl says there
// ("Created symlink ...") may reach them. Both go to the helper's log, which
// under the service manager is the journal on standard error.
TEST_F(ServiceManagerTest, BlessingThroughTheHelperWritesToItsLogNotToTheUpdatersStreams)
{
    StandInManager();
    // A manager that talks as systemd does on both of its streams.
    const std::string program = sandbox / "systemctl";
    // Everything before the final "exit 0" is kept, so this talking version still records its
    // calls. The new lines write to both streams and then end with success again.
    const std::string script = kt::ReadFile(program);
    fs::remove(program);
    kt::WriteFile(program, script.substr(0, script.rfind("exit 0")) +
                               "[ \"$1\" = enable ] && echo 'Created symlink "
                               "/etc/systemd/system/sockets.target.wants/x.socket' >&2\n"
                               "echo \"manager says $1\"\nexit 0\n");
    fs::permissions(program, fs::owner_all);
    const std::string helper = kt::BuildPath("libexec/korvane/InstallHelper");
    const std::vector<std::string> bless = {helper, "--bless", sandbox / "resources", "/usr/bin/true",
                                            std::to_string(getuid())};
    const std::map<std::string, std::string> environment = {{"KORVANE_SANDBOX", sandbox.Path()}};

    const auto quiet = kt::RunProcess(helper, bless, environment);
    EXPECT_EQ(quiet.exitStatus, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    // Shows that the silence above is no early exit: the manager was really asked, and so had
    // spoken.
    EXPECT_NE(Calls().find("enable --now"), std::string::npos) << Calls();
    EXPECT_TRUE(fs::exists(SocketUnitPath()));

    // The same blessing with standard error as the journal's stream: the
    // lines are there, with their priorities.
    const std::string journal = sandbox / "journal";
    // The file must exist before stat(), whose device and inode numbers make up JOURNAL_STREAM as
    // "device:inode". That is how a process recognises that its standard error is the journal.
    kt::WriteFile(journal, "");
    struct stat status
    {
    };
    ASSERT_EQ(stat(journal.c_str(), &status), 0);
    std::string command;
    // Single quotes hand each word to the shell literally, which holds as long as no word contains
    // a single quote itself.
    for (const auto& word : bless)
        command += "'" + word + "' ";
    // Appending opens the existing file, so the helper's standard error has the same device and
    // inode as the variable names.
    const auto journalled = kt::RunProcess(
        "/bin/sh", {"/bin/sh", "-c", "exec " + command + "2>>'" + journal + "'"},
        {{"KORVANE_SANDBOX", sandbox.Path()},
         {"JOURNAL_STREAM", std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)}});
    EXPECT_EQ(journalled.exitStatus, 0);
    EXPECT_EQ(journalled.out, "");
    const std::string lines = kt::ReadFile(journal);
    EXPECT_NE(lines.find("<6>install | info | systemctl: Created symlink "
                         "/etc/systemd/system/sockets.target.wants/x.socket\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("<6>install | info | systemctl: manager says daemon-reload\n"),
              std::string::npos)
        << lines;
}

// Where no service manager runs, the helper started detached leaves after
// the same idle period as under a manager, and the next client's connection
// starts it again.
TEST_F(ServiceManagerTest, WithoutAManagerTheHelperLeavesWhenIdleAndTheNextClientStartsIt)
{
    // Must be set before the blessing, since the detached helper takes its environment from the
    // process that starts it. 400 milliseconds keep the wait below short.
    const kt::ScopedEnvironment shortIdle({{"KORVANE_HELPER_IDLE_MS", std::string("400")}});
    ASSERT_TRUE(BlessHelper());
    const pid_t first = RecordedPid();
    // Without a live process here, the wait for its end would succeed at once and prove nothing.
    ASSERT_FALSE(ProcessGone(first));

    // Each call opens a connection of its own that ends with the call, so none stays open to keep
    // the helper busy. Failures come back as texts in angle brackets, which is why the version is
    // checked for '<'.
    const auto ask = [](const std::string& request)
    {
        Korvane::Xpc::Connection connection(kHelperLabel, true);
        connection.Resume();
        // Shared with the callback, because a reply may still arrive after the wait has timed out
        // and this function has returned.
        auto reply = std::make_shared<std::promise<std::string>>();
        Korvane::Xpc::Dictionary message;
        message.SetString("source", "updater");
        message.SetData("message", request);
        connection.SendWithReply(message,
                                 [reply](const Korvane::Xpc::Event& event)
                                 {
                                     std::string text = "<transport error>";
                                     if (!event.error)
                                         event.dictionary.GetData("message", text);
                                     reply->set_value(text);
                                 });
        auto answer = reply->get_future();
        return answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready
                   ? answer.get()
                   : std::string("<no reply>");
    };
    const std::string version = ask("GETVERSION");
    EXPECT_EQ(version.find('<'), std::string::npos) << version;

    // The limit is far above the 400 milliseconds so that a slow machine does not fail the test;
    // the loop ends as soon as the process is gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ProcessGone(first) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ProcessGone(first)) << "the detached helper stayed after its idle period";
    // Nothing listens at this point, so the answer to the next question can only come from a
    // helper that was started anew.
    EXPECT_FALSE(Serving());

    EXPECT_EQ(ask("GETVERSION"), version);
    const pid_t second = RecordedPid();
    EXPECT_NE(second, first);
    EXPECT_FALSE(ProcessGone(second));
}
