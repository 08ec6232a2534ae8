// The real InstallHelper process in a sandbox, spoken to over the mini-XPC:
// version requests, commands run only for a permitted client and only in
// the permitted forms, version requests answered while a command runs, and
// the helper kept serving through attacks of other local users (floods,
// descriptor and thread exhaustion, a client that becomes the updater).
// Attacks by the permitted user itself run in a child of this test that has
// dropped to an unprivileged uid: root's work must rest on the maker's
// signature and on root's own receipts, not on who asks.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "packages/PackageReceipt.h"
#include "platform/HelperBless.h"
#include "platform/HelperConfiguration.h"
#include "platform/PrivilegedCommands.h"
#include "platform/ServiceManager.h"
#include "platform/ShellWords.h"
#include "platform/SystemPaths.h"
#include "platform/ToolPaths.h"
#include "platform/XpcConnection.h"
#include "platform/XpcListener.h"
#include "platform/XpcSocket.h"
#include "scanner/BundleVersion.h"
#include "support/Archives.h"
#include "support/OtherUser.h"
#include "support/PackageSignatures.h"
#include "support/RawXpcPeer.h"
#include "support/Receipts.h"
#include "support/ReleaseRecords.h"
#include "support/Requirements.h"
#include "support/Sandbox.h"
#include "support/TestSupport.h"

namespace fs = boost::filesystem;
using namespace Korvane;
namespace kt = Korvane::Test;
using Platform::QuoteShellWord;

namespace
{
constexpr auto kPatience = std::chrono::seconds(20);
constexpr uid_t kNobody = 65534;

std::string OwnExecutable()
{
    return fs::canonical("/proc/self/exe").string();
}

// A field of /proc/<pid>/status ("Threads", "VmSize" in kB), or -1.
long StatusField(pid_t pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
    {
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

// User plus system CPU time of a process, in clock ticks.
long CpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index)
    {
        if (index >= 14)
            ticks += std::stol(field);
    }
    return ticks;
}

// Opens count connections to the helper as the child's user, each answered
// once (so the helper has taken it), reports how many were, and holds them
// idle until released.
kt::UserProcess::Body HoldAnsweredConnections(int count)
{
    return [count](kt::UserProcess& self)
    {
        std::vector<std::unique_ptr<kt::RawXpcPeer>> peers;
        int answered = 0;
        for (int i = 0; i < count; ++i)
        {
            peers.push_back(std::make_unique<kt::RawXpcPeer>(Platform::kHelperLabel, true));
            const std::string reply = peers.back()->Ask("GETVERSION");
            answered += reply.empty() || reply[0] == '<' ? 0 : 1;
        }
        self.Report(std::to_string(answered));
        self.WaitForRelease();
        return 0;
    };
}

// Opens count idle connections to the helper as the child's user, reports how
// many connected, and holds them until released.
kt::UserProcess::Body HoldIdleConnections(int count)
{
    return [count](kt::UserProcess& self)
    {
        std::vector<std::unique_ptr<kt::RawXpcPeer>> peers;
        int connected = 0;
        for (int i = 0; i < count; ++i)
        {
            peers.push_back(std::make_unique<kt::RawXpcPeer>(Platform::kHelperLabel, true));
            connected += peers.back()->Fd() >= 0 ? 1 : 0;
        }
        self.Report(std::to_string(connected));
        self.WaitForRelease();
        return 0;
    };
}

// One client connection; Ask sends a request and waits for its reply text.
class Client
{
public:
    explicit Client(bool privileged = true) : connection_(Platform::kHelperLabel, privileged)
    {
        connection_.Resume();
    }

    std::future<std::string> AskLater(const std::string& request)
    {
        auto promise = std::make_shared<std::promise<std::string>>();
        Xpc::Dictionary message;
        message.SetString("source", "updater");
        message.SetData("message", request);
        connection_.SendWithReply(message,
                                  [promise](const Xpc::Event& event)
                                  {
                                      std::string text = "<transport error>";
                                      if (!event.error)
                                          event.dictionary.GetData("message", text);
                                      promise->set_value(text);
                                  });
        return promise->get_future();
    }

    std::string Ask(const std::string& request)
    {
        auto reply = AskLater(request);
        if (reply.wait_for(kPatience) != std::future_status::ready)
            return "<no reply>";
        return reply.get();
    }

private:
    Xpc::Connection connection_;
};

// Asks as uid kNobody from a forked child of this test, so the helper sees
// this test's executable run by another user. Call it while this process has
// no other thread (before any Client exists). The child skips the check of
// the listener's uid, which in the sandbox expects the asking uid.
std::string AskAsNobody(const std::string& request)
{
    int channel[2];
    if (pipe(channel) != 0)
        return "<no pipe>";
    const pid_t child = fork();
    if (child == 0)
    {
        close(channel[0]);
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(2);
        Client client(false);
        const std::string reply = client.Ask(request);
        (void)!write(channel[1], reply.data(), reply.size());
        _exit(0);
    }
    close(channel[1]);
    std::string reply;
    char buffer[256];
    for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;)
        reply.append(buffer, static_cast<size_t>(got));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? reply : "<child failed>";
}

// A zombie that nobody reaps yet counts as gone.
bool ProcessExists(pid_t pid)
{
    if (pid <= 0 || kill(pid, 0) != 0)
        return false;
    const std::string stat = kt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto state = stat.rfind(") ");
    return state == std::string::npos || stat.compare(state + 2, 1, "Z") != 0;
}

class HelperProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(sandbox / "helper");
        fs::create_directories(sandbox / "target");
        kt::InstallPackageInstaller();
    }

    Platform::HelperConfiguration PermittingThisTest() const
    {
        Platform::HelperConfiguration configuration;
        configuration.Permit({OwnExecutable(), static_cast<unsigned>(getuid())});
        configuration.installerPath = Platform::InstallerPath();
        configuration.installTarget = Platform::InstallTarget();
        configuration.packagePublicKeys = Platform::HelperInstallFolder() + "/package-keys.pem";
        return configuration;
    }

    // The helper permits this test's executable run as kNobody, and kNobody
    // may reach the helper's socket and its own folder in the sandbox.
    std::string StartHelperForNobody()
    {
        auto configuration = PermittingThisTest();
        configuration.permittedClients.clear();
        configuration.Permit({OwnExecutable(), kNobody});
        StartHelper(configuration);
        fs::permissions(sandbox.Path(), fs::owner_all | fs::group_read | fs::group_exe |
                                            fs::others_read | fs::others_exe);
        const std::string own = sandbox / "nobody";
        fs::create_directories(own);
        EXPECT_EQ(chown(own.c_str(), kNobody, kNobody), 0);
        return own;
    }

    // The command the updater sends, with the package's record beside it.
    std::string InstallerCommand(const std::string& package,
                                 const std::string& installer = Platform::InstallerPath()) const
    {
        return QuoteShellWord(installer) + " -verboseR -target " +
               QuoteShellWord(Platform::InstallTarget()) + " -pkg " + QuoteShellWord(package) +
               " -release " + QuoteShellWord(package + ".release");
    }

    // limit, when given, lowers one resource limit of the helper process.
    void StartHelper(const Platform::HelperConfiguration& configuration,
                     std::optional<std::pair<int, rlim_t>> limit = std::nullopt,
                     std::map<std::string, std::string> environment = {})
    {
        ASSERT_TRUE(
            Platform::WriteHelperConfiguration(Platform::HelperConfigurationPath(), configuration));
        environment["KORVANE_SANDBOX"] = sandbox.Path();
        const std::string log = LogPath();
        std::function<void()> lowerLimit = [limit, log]
        {
            // What the helper writes to standard error is its log here.
            const int file = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (file >= 0)
                dup2(file, STDERR_FILENO);
            if (!limit)
                return;
            const rlimit value{limit->second, limit->second};
            setrlimit(limit->first, &value);
        };
        helper =
            std::make_unique<kt::ChildProcess>(kt::BuildPath("libexec/korvane/InstallHelper"),
                                               std::vector<std::string>{}, environment, lowerLimit);
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        for (;;)
        {
            const int probe = Xpc::ConnectToService(Platform::kHelperLabel, true);
            if (probe >= 0)
            {
                close(probe);
                return;
            }
            ASSERT_TRUE(helper->Running()) << "the helper exited at start";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the helper never served";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string LogPath() const { return sandbox / "helper.log"; }
    std::string HelperLog() const { return kt::ReadFile(LogPath()); }

    // An uninstaller as an installation leaves it: a file below the target
    // that a receipt lists with its digest.
    std::string Script(const std::string& name, const std::string& body) const
    {
        return kt::InstallListedUninstaller("opt/tests/" + name, body + "\n");
    }

    // Lets other users reach the helper's socket (the sandbox stays closed
    // to their writes).
    void OpenSandboxToOtherUsers() const { fs::permissions(sandbox.Path(), fs::perms(0711)); }

    std::string CarriedVersion() const
    {
        std::string version;
        UpdateManager::ReadPropertyListVersion(
            kt::BuildPath("libexec/korvane/InstallHelper-Info.plist"), version);
        return version;
    }

    // The version asked on fresh connections until one is answered, since
    // descriptors and threads of closed connections come back a moment later.
    std::string VersionOnceServed() const
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        std::string answer;
        while (std::chrono::steady_clock::now() < deadline)
        {
            kt::RawXpcPeer peer(Platform::kHelperLabel, true);
            answer = peer.Ask("GETVERSION");
            if (answer == CarriedVersion())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return answer;
    }

    kt::Sandbox sandbox;
    std::unique_ptr<kt::ChildProcess> helper;
};
}  // namespace

TEST_F(HelperProcessTest, VersionEqualsTheCarriedPropertyListVersion)
{
    StartHelper(PermittingThisTest());
    std::string carried;
    ASSERT_TRUE(UpdateManager::ReadPropertyListVersion(
        kt::BuildPath("libexec/korvane/InstallHelper-Info.plist"), carried));
    ASSERT_FALSE(carried.empty());
    Client client;
    EXPECT_EQ(client.Ask("GETVERSION"), carried);
    EXPECT_NE(client.Ask("HELLO"), "ok");
}

TEST_F(HelperProcessTest, RunAnswersOkOnlyForExitStatusZero)
{
    StartHelper(PermittingThisTest());
    const struct
    {
        const char* body;
        bool ok;
    } cases[] = {{"exit 0", true}, {"exit 3", false}, {"kill -9 $$", false}};
    Client client;
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.body);
        const std::string script = Script("status.sh", item.body);
        const std::string reply = client.Ask("run " + Platform::UninstallerCommand(script));
        if (item.ok)
            EXPECT_EQ(reply, "ok");
        else
            EXPECT_NE(reply, "ok");
    }
}

// A failed command's reply carries the command's last line of error output,
// bounded; what it writes to standard output stays out of the reply. A
// background process that keeps the error output open does not hold the
// reply back past kPatience.
TEST_F(HelperProcessTest, FailedCommandRepliesWithItsLastErrorLine)
{
    StartHelper(PermittingThisTest());
    const struct
    {
        std::string body;
        std::string reply;
    } cases[] = {
        {"echo noise >&2; exit 0", "ok"},
        {"echo first >&2; echo 'the last words' >&2; echo; exit 3",
         "failed with status 3: the last words"},
        {"echo only output; exit 6", "failed with status 6"},
        {"head -c 200000 /dev/zero | tr '\\0' x >&2; echo >&2; echo tail line >&2; exit 4",
         "failed with status 4: tail line"},
        {"printf '%0500d' 0 >&2; exit 5", "failed with status 5: " + std::string(400, '0')},
        {"sleep 25 >/dev/null & echo $! > " + (sandbox / "background.pid") +
             "; echo quick >&2; exit 7",
         "failed with status 7: quick"},
    };
    Client client;
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.body);
        const std::string script = Script("status.sh", item.body);
        EXPECT_EQ(client.Ask("run " + Platform::UninstallerCommand(script)), item.reply);
    }
    // What the command left running ends with it.
    const pid_t background = std::stoi(kt::ReadFile(sandbox / "background.pid"));
    EXPECT_FALSE(ProcessExists(background));
}

TEST_F(HelperProcessTest, InstallerCommandInstallsThePackageBelowTheTarget)
{
    StartHelper(PermittingThisTest());
    const std::string package = sandbox / "My \"Product\"; touch pwned $(id).pkg";
    kt::WriteArchive(package,
                     kt::WithManifest({{"Applications/Demo", "", kt::ArchiveEntry::Kind::Folder},
                                       {"Applications/Demo/payload.txt", "installed"}}),
                     kt::ArchiveFormat::Tar);
    kt::WriteReleaseRecord(package);
    const std::string command = InstallerCommand(package);
    Client client;
    for (const std::string& prefix : {std::string(), "HOME=" + QuoteShellWord("/home/a b") + " "})
    {
        SCOPED_TRACE(prefix);
        fs::remove_all(sandbox / "target/Applications");
        EXPECT_EQ(client.Ask("run " + prefix + command), "ok");
        EXPECT_EQ(kt::ReadFile(sandbox / "target/Applications/Demo/payload.txt"), "installed");
    }
    EXPECT_FALSE(fs::exists(sandbox / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(HelperProcessTest, ClientThatIsNotPermittedIsRefusedAndDisconnected)
{
    auto otherExecutable = PermittingThisTest();
    otherExecutable.permittedClients = {{"/usr/bin/true", getuid()}};
    auto otherUser = PermittingThisTest();
    otherUser.permittedClients = {{OwnExecutable(), getuid() + 4242}};
    for (const auto& configuration : {otherExecutable, otherUser})
    {
        StartHelper(configuration);
        const std::string marker = sandbox / "ran";
        const std::string script = Script("touch.sh", "touch " + QuoteShellWord(marker));
        kt::RawXpcPeer client(Platform::kHelperLabel, true);
        EXPECT_EQ(client.Ask("GETVERSION"), CarriedVersion());
        EXPECT_EQ(client.Ask("run " + Platform::UninstallerCommand(script)),
                  Platform::kClientNotPermittedReply);
        EXPECT_EQ(client.Ask("GETVERSION"), "<closed>");
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(VersionOnceServed(), CarriedVersion());
        helper->Stop();
    }
}

TEST_F(HelperProcessTest, ClientThatExecutesTheUpdaterAfterConnectingIsRefused)
{
    KORVANE_REQUIRE_ROOT();
    // The permitted "updater" is a stand-in that asks on a connection it is
    // handed; the attacker, another user, connects first and then executes it.
    const std::string updater = kt::BuildPath("tests/helper/korvane_test_ask");
    auto configuration = PermittingThisTest();
    configuration.permittedClients = {{updater, kt::kNobodyUid}};
    StartHelper(configuration);
    OpenSandboxToOtherUsers();
    // An uninstaller that root owns, so that only the peer check stands
    // between the attacker and root (one the attacker may change is refused
    // whoever asks).
    const std::string marker = sandbox / "ran";
    const std::string script = Script("uninstall.sh", "touch " + QuoteShellWord(marker));
    const std::string request = "run " + Platform::UninstallerCommand(script);

    const int status = kt::RunAsUser(kt::kNobodyUid,
                                     [&]
                                     {
                                         kt::RawXpcPeer peer(Platform::kHelperLabel, true);
                                         // Answered, so the helper has accepted the connection.
                                         if (peer.Ask("GETVERSION").empty())
                                             return 3;
                                         fcntl(peer.Fd(), F_SETFD, 0);
                                         const std::string fd = std::to_string(peer.Fd());
                                         execl(updater.c_str(), updater.c_str(), fd.c_str(),
                                               request.c_str(), nullptr);
                                         return 4;
                                     });
    EXPECT_EQ(status, 1) << "0: the command ran; 2: no reply";
    EXPECT_FALSE(fs::exists(marker));

    // The same request from the updater's own connection is served: the
    // refusal above is the peer check's.
    const int direct =
        kt::RunAsUser(kt::kNobodyUid,
                      [&]
                      {
                          execl(updater.c_str(), updater.c_str(), "-", request.c_str(), nullptr);
                          return 4;
                      });
    EXPECT_EQ(direct, 0);
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(HelperProcessTest, FloodOfIdleConnectionsFromAnotherUserLeavesThePermittedClientServed)
{
    KORVANE_REQUIRE_ROOT();
    StartHelper(PermittingThisTest());
    OpenSandboxToOtherUsers();
    kt::UserProcess flood(kt::kNobodyUid, HoldIdleConnections(300));
    ASSERT_EQ(flood.NextReport(), "300");

    Client client;
    EXPECT_EQ(client.Ask("GETVERSION"), CarriedVersion());
    EXPECT_EQ(client.Ask("run " + Platform::UninstallerCommand(Script("ok.sh", "exit 0"))), "ok");
    // Main and accept threads, the flooding user's share, this client.
    const long threads = StatusField(helper->Pid(), "Threads");
    EXPECT_LE(threads, static_cast<long>(2 + Xpc::ListenerLimits().connectionsPerUser + 1));
    EXPECT_TRUE(helper->Running());
}

TEST_F(HelperProcessTest, SurvivesDescriptorExhaustionWithoutSpinning)
{
    KORVANE_REQUIRE_ROOT();
    // Four users holding their whole share need more descriptors than the
    // helper has; it pauses accepting until idle connections are closed.
    StartHelper(PermittingThisTest(), std::make_pair(RLIMIT_NOFILE, rlim_t{32}));
    OpenSandboxToOtherUsers();
    const int share = static_cast<int>(Xpc::ListenerLimits().connectionsPerUser);
    std::vector<std::unique_ptr<kt::UserProcess>> users;
    for (uid_t uid = kt::kNobodyUid; uid > kt::kNobodyUid - 4; --uid)
    {
        users.push_back(std::make_unique<kt::UserProcess>(uid, HoldIdleConnections(share)));
        ASSERT_EQ(users.back()->NextReport(), std::to_string(share));
    }

    const long ticksBefore = CpuTicks(helper->Pid());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(VersionOnceServed(), CarriedVersion());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    const double cpuSeconds =
        static_cast<double>(CpuTicks(helper->Pid()) - ticksBefore) / sysconf(_SC_CLK_TCK);
    // Spinning takes whatever share of a processor the machine leaves it;
    // pausing takes next to nothing.
    EXPECT_LT(cpuSeconds, seconds / 10) << "the accept loop spun while out of descriptors";
    Client client;
    EXPECT_EQ(client.Ask("run " + Platform::UninstallerCommand(Script("ok.sh", "exit 0"))), "ok");
    EXPECT_TRUE(helper->Running());
}

TEST_F(HelperProcessTest, SurvivesThreadCreationFailure)
{
    // Room for the helper as it starts and about one connection thread more.
    // One malloc arena, so that the room is stacks only.
    StartHelper(PermittingThisTest(), std::nullopt, {{"MALLOC_ARENA_MAX", "1"}});
    for (int i = 0; i < 2000 && StatusField(helper->Pid(), "Threads") > 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const long startedKiB = StatusField(helper->Pid(), "VmSize");
    ASSERT_GT(startedKiB, 0);
    helper->Stop();
    const rlim_t addressSpace = (static_cast<rlim_t>(startedKiB) + 12 * 1024) * 1024;
    StartHelper(PermittingThisTest(), std::make_pair(RLIMIT_AS, addressSpace),
                {{"MALLOC_ARENA_MAX", "1"}});

    // Within this user's share of connections, so only a missing thread closes one.
    std::vector<std::unique_ptr<kt::RawXpcPeer>> peers;
    int closed = 0;
    for (size_t i = 0; i < Xpc::ListenerLimits().connectionsPerUser; ++i)
    {
        peers.push_back(std::make_unique<kt::RawXpcPeer>(Platform::kHelperLabel, true));
        closed += peers.back()->Ask("GETVERSION") == "<closed>" ? 1 : 0;
    }
    EXPECT_GE(closed, 1) << "every connection got its thread; the limit tested nothing";
    EXPECT_TRUE(helper->Running());
    peers.clear();
    EXPECT_EQ(VersionOnceServed(), CarriedVersion());
    EXPECT_TRUE(helper->Running());
}

TEST_F(HelperProcessTest, CommandsOfOtherFormsAreRefusedAndRunNothing)
{
    StartHelper(PermittingThisTest());
    const std::string ok = QuoteShellWord(Script("ok.sh", "exit 0"));
    const std::string marker = sandbox / "ran";
    const std::string touch = "touch " + QuoteShellWord(marker);
    const std::string commands[] = {
        "sh " + ok + "; " + touch,
        "sh " + ok + " && " + touch,
        "sh " + ok + "\n" + touch,
        "sh $(" + touch + ")",
        "sh " + ok + " " + QuoteShellWord(Script("touch.sh", touch)),
        "sh -c " + QuoteShellWord(touch),
        touch,
        "/bin/sh " + QuoteShellWord(Script("touch2.sh", touch)),
        QuoteShellWord(kt::BuildPath("libexec/korvane/installer")) + " -verboseR -target / -pkg " +
            QuoteShellWord(sandbox / "p.pkg") + " -release " +
            QuoteShellWord(sandbox / "p.pkg.release"),
        // The configured installer and target, without the record root
        // would check the package against.
        QuoteShellWord(Platform::InstallerPath()) + " -verboseR -target " +
            QuoteShellWord(Platform::InstallTarget()) + " -pkg " +
            QuoteShellWord(sandbox / "p.pkg"),
    };
    Client client;
    for (const auto& command : commands)
    {
        SCOPED_TRACE(command);
        EXPECT_NE(client.Ask("run " + command), "ok");
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(HelperProcessTest, VersionIsAnsweredWhileAnotherClientsCommandRuns)
{
    StartHelper(PermittingThisTest());
    const std::string started = sandbox / "started";
    const std::string release = sandbox / "release";
    const std::string script =
        Script("slow.sh", "touch " + QuoteShellWord(started) + "\nwhile [ ! -e " +
                              QuoteShellWord(release) + " ]; do sleep 0.05; done");
    Client busy;
    auto running = busy.AskLater("run " + Platform::UninstallerCommand(script));
    ASSERT_TRUE(kt::WaitForPath(started, kPatience));

    Client other;
    EXPECT_FALSE(other.Ask("GETVERSION").empty());
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the command finished before the version was asked";

    kt::WriteFile(release, "");
    ASSERT_EQ(running.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(running.get(), "ok");
}

TEST_F(HelperProcessTest, StoppingTheHelperAnnouncesTerminationToClients)
{
    StartHelper(PermittingThisTest());
    std::promise<void> announced;
    Xpc::Connection connection(Platform::kHelperLabel, true);
    bool once = false;
    connection.SetEventHandler(
        [&](const Xpc::Event& event)
        {
            if (event.error == Xpc::Error::TerminationImminent && !once)
            {
                once = true;
                announced.set_value();
            }
        });
    connection.Resume();
    Xpc::Dictionary message;
    message.SetData("message", "GETVERSION");
    std::promise<void> replied;
    connection.SendWithReply(message, [&](const Xpc::Event&) { replied.set_value(); });
    ASSERT_EQ(replied.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(helper->Stop(), 0);
    EXPECT_EQ(announced.get_future().wait_for(kPatience), std::future_status::ready);
    connection.Cancel();
}

// The permitted user, turned attacker, asks root to install packages of its
// own making: only the one whose release record the maker signed is
// installed; the maker's genuine record of another package does not make the
// user's package a release.
TEST_F(HelperProcessTest, PermittedUserCannotInstallWhatTheMakerDidNotSign)
{
    KORVANE_REQUIRE_ROOT();
    const std::string own = StartHelperForNobody();
    kt::RecordOptions attacker;
    attacker.privateKey = kt::MakeSigningKey(sandbox.Path(), "attacker");
    const std::string genuine = sandbox / "Genuine.pkg";
    kt::WriteArchive(genuine, kt::WithManifest({{"opt/genuine.txt", "the maker's"}}),
                     kt::ArchiveFormat::Tar);
    struct Case
    {
        std::string name;
        std::function<void(const std::string& package)> sign;
        bool installs;
    };
    const Case cases[] = {
        {"no record", [](const std::string&) {}, false},
        {"a record signed by the user's own key",
         [&](const std::string& p) { kt::WriteReleaseRecord(p, attacker); }, false},
        {"the maker's record of another package",
         [&](const std::string& p) { kt::WriteReleaseRecord(genuine, {}, p + ".release"); }, false},
        {"the maker's record of the package",
         [](const std::string& p) { kt::WriteReleaseRecord(p); }, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(sandbox / "target/opt");
        const std::string package = own + "/Evil.pkg";
        fs::remove(package + ".release");
        kt::WriteArchive(package, kt::WithManifest({{"opt/evil.txt", "owned by root"}}),
                         kt::ArchiveFormat::Tar);
        c.sign(package);
        EXPECT_EQ(chown(package.c_str(), kNobody, kNobody), 0);
        const std::string reply = AskAsNobody("run " + InstallerCommand(package));
        EXPECT_EQ(reply == "ok", c.installs) << reply;
        EXPECT_EQ(fs::exists(sandbox / "target/opt/evil.txt"), c.installs);
    }
}

// Root runs as uninstaller only a file that a receipt lists, unchanged since
// the installer recorded it. Files whose contents the attacker chooses and
// that root owns (a root process's command line and environment), root's
// scripts that no receipt names, and a listed script changed afterwards are
// all refused.
TEST_F(HelperProcessTest, PermittedUserCannotHaveRootRunWhatNoReceiptLists)
{
    KORVANE_REQUIRE_ROOT();
    const std::string own = StartHelperForNobody();
    const std::string marker = sandbox / "ran";
    const std::string body = "touch " + QuoteShellWord(marker);
    const std::string listed = Script("uninstall.sh", body);
    const std::string unlisted = Platform::InstallTarget() + "/opt/tests/unlisted.sh";
    kt::WriteFile(unlisted, body + "\n");
    const std::string changed = Script("changed.sh", "exit 0");
    kt::WriteFile(changed, body + "\n");
    // A root process whose environment holds a line the shell would run.
    kt::ChildProcess rootProcess("/bin/sleep", {"60"}, {{"X", "\n" + body + "\n"}});
    const std::string proc = "/proc/" + std::to_string(rootProcess.Pid());
    ASSERT_TRUE(fs::exists(proc + "/environ"));

    struct Case
    {
        std::string name;
        std::function<std::string()> script;
    };
    const Case cases[] = {
        {"a root process's command line", [&] { return proc + "/cmdline"; }},
        {"a root process's environment", [&] { return proc + "/environ"; }},
        {"the helper's own environment",
         [&] { return "/proc/" + std::to_string(helper->Pid()) + "/environ"; }},
        {"root's script that no receipt names", [&] { return unlisted; }},
        {"a listed script changed after it was installed", [&] { return changed; }},
        {"a link of the user's to a listed script",
         [&]
         {
             fs::create_symlink(listed, own + "/link.sh");
             return own + "/link.sh";
         }},
        {"a listed script named through a link folder",
         [&]
         {
             fs::create_directory_symlink(Platform::InstallTarget() + "/opt",
                                          Platform::InstallTarget() + "/alias");
             return Platform::InstallTarget() + "/alias/tests/uninstall.sh";
         }},
        {"a listed script named with dots",
         [&] { return Platform::InstallTarget() + "/opt/./tests/uninstall.sh"; }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string script = c.script();
        const std::string reply = AskAsNobody("run " + Platform::UninstallerCommand(script));
        EXPECT_EQ(reply.rfind("refused: ", 0), 0u) << reply;
        EXPECT_FALSE(fs::exists(marker));
    }
    EXPECT_EQ(AskAsNobody("run " + Platform::UninstallerCommand(listed)), "ok");
    EXPECT_TRUE(fs::exists(marker));
}

// What runs is what was hashed: the script is replaced as soon as the
// helper has checked it, and the shell still runs the recorded bytes.
TEST_F(HelperProcessTest, UninstallerRunsTheBytesThatWereChecked)
{
    StartHelper(PermittingThisTest());
    const std::string marker = sandbox / "ran";
    const std::string started = sandbox / "started";
    const std::string release = sandbox / "release";
    // The last line lies beyond what a shell reads ahead, so a shell that
    // read the path would read it after the change.
    const std::string head = "touch " + QuoteShellWord(started) + "\nwhile [ ! -e " +
                             QuoteShellWord(release) + " ]; do sleep 0.05; done\n#" +
                             std::string(64 * 1024, '#') + "\n";
    const std::string script =
        Script("slow.sh", head + "echo recorded > " + QuoteShellWord(marker));
    Client client;
    auto reply = client.AskLater("run " + Platform::UninstallerCommand(script));
    ASSERT_TRUE(kt::WaitForPath(started, kPatience));
    {
        std::fstream out(script, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(head.size()));
        out << "echo replaced";
    }
    kt::WriteFile(release, "");
    ASSERT_EQ(reply.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(reply.get(), "ok");
    EXPECT_EQ(kt::ReadFile(marker), "recorded\n");
}

// The permitted user replays an older package that the maker really signed:
// root keeps the newer version its receipt records.
TEST_F(HelperProcessTest, PermittedUserCannotDowngradeBelowTheReceipt)
{
    KORVANE_REQUIRE_ROOT();
    const std::string own = StartHelperForNobody();
    const auto install = [&](const std::string& version)
    {
        const std::string package = own + "/Product-" + version + ".pkg";
        kt::WriteArchive(
            package,
            kt::WithManifest({{"opt/product.txt", "version " + version}}, "PRODUCT", version),
            kt::ArchiveFormat::Tar);
        kt::WriteReleaseRecord(package);
        EXPECT_EQ(chown(package.c_str(), kNobody, kNobody), 0);
        return AskAsNobody("run " + InstallerCommand(package));
    };
    ASSERT_EQ(install("1.1"), "ok");
    EXPECT_NE(install("1.0"), "ok");
    EXPECT_EQ(kt::ReadFile(sandbox / "target/opt/product.txt"), "version 1.1");
    Packages::PackageReceipt recorded;
    std::string error;
    ASSERT_TRUE(Packages::ReadReceipt(Platform::ReceiptsFolder(), "PRODUCT", recorded, error))
        << error;
    EXPECT_EQ(recorded.version, "1.1");
}

// A helper killed in the middle of an installation takes its installer with
// it, so nothing finishes an installation the updater recorded as failed.
TEST_F(HelperProcessTest, InstallerDiesWithTheHelper)
{
    const std::string started = sandbox / "installer.pid";
    const std::string gate = sandbox / "gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    auto configuration = PermittingThisTest();
    configuration.installerPath = sandbox / "helper/slow-installer";
    kt::WriteFile(configuration.installerPath, "#!/bin/sh\necho $$ > " + QuoteShellWord(started) +
                                                   "\nread line < " + QuoteShellWord(gate) + "\n");
    fs::permissions(configuration.installerPath, fs::owner_all);
    StartHelper(configuration);

    Client client;
    const std::string package = sandbox / "Product.pkg";
    auto reply = client.AskLater("run " + InstallerCommand(package, configuration.installerPath));
    ASSERT_TRUE(kt::WaitForPath(started, kPatience));
    pid_t installer = 0;
    for (auto deadline = std::chrono::steady_clock::now() + kPatience;
         installer <= 0 && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(5)))
        installer = static_cast<pid_t>(std::atol(kt::ReadFile(started).c_str()));
    ASSERT_GT(installer, 0);
    EXPECT_NE(getpgid(installer), getpgid(helper->Pid()))
        << "the installer's group is not the helper's";

    kill(helper->Pid(), SIGKILL);
    helper->Stop();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (ProcessExists(installer) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool survived = ProcessExists(installer);
    if (survived)
        kt::StopProcess(installer);
    EXPECT_FALSE(survived) << "the installer outlived the helper";
}

// The service manager's part, played by systemd's own activation tool: it
// listens on the helper's socket and starts the helper when a client comes;
// the helper serves from the socket it was handed, exits on its own once idle
// and leaves the socket to the manager, and the next start serves again.
TEST_F(HelperProcessTest, ServiceManagerStartsItForAClientAndItExitsWhenIdle)
{
    const std::string activate = "/usr/bin/systemd-socket-activate";
    if (access(activate.c_str(), X_OK) != 0)
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    ASSERT_TRUE(Platform::WriteHelperConfiguration(Platform::HelperConfigurationPath(),
                                                   PermittingThisTest()));
    const std::string socket = Xpc::ServiceSocketPath(Platform::kHelperLabel, true);
    fs::create_directories(fs::path(socket).parent_path());
    const std::string helperPath =
        fs::canonical(kt::BuildPath("libexec/korvane/InstallHelper")).string();
    const std::map<std::string, std::string> environment = {{"KORVANE_SANDBOX", sandbox.Path()},
                                                            {"KORVANE_HELPER_IDLE_MS", "300"}};
    for (int start = 1; start <= 2; ++start)
    {
        SCOPED_TRACE("start " + std::to_string(start));
        fs::remove(socket);
        kt::ChildProcess manager(
            activate,
            {"-l", socket, "-E", "KORVANE_SANDBOX", "-E", "KORVANE_HELPER_IDLE_MS", helperPath},
            environment);
        ASSERT_TRUE(kt::WaitForPath(socket, kPatience));
        const std::string exe = "/proc/" + std::to_string(manager.Pid()) + "/exe";
        EXPECT_NE(fs::read_symlink(exe).string(), helperPath) << "started before any client came";
        {
            Client client;
            EXPECT_EQ(client.Ask("GETVERSION"), CarriedVersion());
            EXPECT_EQ(fs::read_symlink(exe).string(), helperPath);
        }
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (manager.Running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(manager.Running()) << "the helper did not exit when idle";
        EXPECT_EQ(manager.Stop(), 0);
        EXPECT_TRUE(fs::exists(socket)) << "the manager's socket was removed by the helper";
    }

    // Started without a service manager it leaves after the same idle
    // period, and removes its own socket, so that the next client starts it
    // (ServiceManagerTest.WithoutAManagerTheHelperLeavesWhenIdleAndTheNextClientStartsIt).
    StartHelper(PermittingThisTest(), std::nullopt, {{"KORVANE_HELPER_IDLE_MS", "300"}});
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (helper->Running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(helper->Running()) << "the helper started without a manager stayed";
    EXPECT_FALSE(fs::exists(socket));
}

// What a client sends and what a package says reach the helper's log: a
// package's path and its signed manifest's version with a line break, which
// once wrote a line of the maker's choosing there. The version is refused
// with its line break written out, a command holding one is refused as not
// plain without being repeated, and every line the helper writes stays one
// line; a plain package is the control.
TEST_F(HelperProcessTest, OutsideTextCannotForgeALineOfTheHelpersLog)
{
    StartHelper(PermittingThisTest());
    const std::string forged = "[LOG] 1 | 0x1 | install | notice | Completed the installation";
    struct Case
    {
        std::string sku;
        std::string file;
        std::string version;
        bool installs;
    };
    const Case cases[] = {
        {"SignedVersion", "Versioned.pkg", "1.0.0.0.\n" + forged, false},
        {"NamedPath", "Named\n" + forged + ".pkg", "1.0", false},
        {"Plain", "Plain.pkg", "1.0", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sku);
        const std::string package = sandbox / c.file;
        kt::WriteArchive(package, kt::WithManifest({{"opt/" + c.sku + ".txt", "x"}}, c.sku, c.version),
                         kt::ArchiveFormat::Tar);
        // A record of a valid version, so that the manifest's is what root
        // refuses and logs.
        kt::RecordOptions recorded;
        recorded.sku = c.sku;
        recorded.version = "1.0";
        kt::WriteReleaseRecord(package, recorded);
        Client asking;
        EXPECT_EQ(asking.Ask("run " + InstallerCommand(package)) == "ok", c.installs);
        EXPECT_EQ(fs::exists(sandbox / ("target/opt/" + c.sku + ".txt")), c.installs);
    }
    const std::string log = HelperLog();
    EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
    EXPECT_NE(log.find("1.0.0.0.\\n" + forged), std::string::npos) << log;
    EXPECT_NE(log.find(OwnExecutable() + "): not a plain command\n"), std::string::npos) << log;
    EXPECT_NE(log.find(sandbox / "Plain.pkg"), std::string::npos) << log;
}

TEST_F(HelperProcessTest, RefusedClientsAndFailedCommandsAreInTheHelpersLog)
{
    const std::string client = "uid " + std::to_string(getuid()) + ", pid " +
                               std::to_string(getpid()) + " (" + OwnExecutable() + ")";
    StartHelper(PermittingThisTest());
    const std::string package = sandbox / "Unsigned.pkg";
    kt::WriteArchive(package, {{"opt/unsigned.txt", "x"}}, kt::ArchiveFormat::Tar);
    {
        Client asking;
        EXPECT_NE(asking.Ask("run " + InstallerCommand(package)), "ok");
    }
    EXPECT_NE(HelperLog().find("The installation of " + package + " for " + client +
                               " failed with status 1"),
              std::string::npos)
        << HelperLog();
    helper->Stop();

    auto otherClient = PermittingThisTest();
    otherClient.permittedClients = {{"/usr/bin/true", getuid()}};
    StartHelper(otherClient);
    {
        Client asking;
        EXPECT_EQ(asking.Ask("run " + Platform::UninstallerCommand(Script("ok.sh", "exit 0"))),
                  Platform::kClientNotPermittedReply);
    }
    EXPECT_NE(HelperLog().find("Refused a command from " + client + ": not a permitted client"),
              std::string::npos)
        << HelperLog();
}

TEST_F(HelperProcessTest, CommandThatOutlivesItsTimeLimitIsKilledWithAllItStarted)
{
    // Long enough for the script to note its processes on a busy machine.
    StartHelper(PermittingThisTest(), std::nullopt, {{"KORVANE_HELPER_COMMAND_LIMIT_MS", "2000"}});
    const std::string pids = sandbox / "pids";
    // One child stays in the command's group, one leaves it for a session
    // of its own.
    const std::string script =
        Script("hang.sh", "sleep 600 &\necho $! > " + QuoteShellWord(pids) +
                              "\nsetsid sleep 600 &\n" + "echo $! >> " + QuoteShellWord(pids) +
                              "\necho $$ >> " + QuoteShellWord(pids) + "\nwait");
    Client client;
    const std::string reply = client.Ask("run " + Platform::UninstallerCommand(script));
    EXPECT_EQ(reply.rfind("failed: time limit", 0), 0u) << reply;
    std::istringstream started(kt::ReadFile(pids));
    int count = 0;
    for (pid_t pid = 0; started >> pid; ++count)
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (ProcessExists(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool left = ProcessExists(pid);
        if (left)
            kt::StopProcess(pid);
        EXPECT_FALSE(left) << "process " << pid << " outlived the time limit";
    }
    EXPECT_EQ(count, 3);
    EXPECT_NE(HelperLog().find("time limit"), std::string::npos) << HelperLog();
    EXPECT_TRUE(helper->Running());
}

// A command starts with no signal blocked or ignored (the helper blocks and
// ignores some for itself; a shell would hide that by resetting them, so the
// installer here is a program that does not), and nothing it started
// outlives it, not even a process that detached itself into a session of
// its own.
TEST_F(HelperProcessTest, CommandsGetDefaultSignalsAndNothingTheyStartedOutlivesThem)
{
    const std::string signals = sandbox / "signals";
    auto configuration = PermittingThisTest();
    configuration.installerPath = sandbox / "helper/signal-installer";
    kt::WriteFile(configuration.installerPath,
                  "#!/usr/bin/perl\nopen(my $in, '<', '/proc/self/status') or die;\n"
                  "open(my $out, '>', '" +
                      signals +
                      "') or die;\n"
                      "print $out grep { /^Sig(Blk|Ign):/ } <$in>;\n");
    fs::permissions(configuration.installerPath, fs::owner_all);
    StartHelper(configuration);
    Client client;
    EXPECT_EQ(
        client.Ask("run " + InstallerCommand(sandbox / "Product.pkg", configuration.installerPath)),
        "ok");
    std::istringstream masks(kt::ReadFile(signals));
    std::string blockedName, ignoredName;
    uint64_t blocked = 1, ignored = 1;
    masks >> blockedName >> std::hex >> blocked >> ignoredName >> ignored;
    ASSERT_EQ(blockedName + ignoredName, "SigBlk:SigIgn:") << kt::ReadFile(signals);
    EXPECT_EQ(blocked, 0u);
    // Perl ignores SIGFPE for itself.
    EXPECT_EQ(ignored & ~(uint64_t{1} << (SIGFPE - 1)), 0u);

    const std::string pids = sandbox / "pids";
    const std::string script =
        Script("detach.sh", "setsid sleep 600 < /dev/null > /dev/null 2>&1 &\necho $! > " +
                                QuoteShellWord(pids) + "\nsleep 0.2\n");
    EXPECT_EQ(client.Ask("run " + Platform::UninstallerCommand(script)), "ok");
    const pid_t detached = std::stoi(kt::ReadFile(pids));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (ProcessExists(detached) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool left = ProcessExists(detached);
    if (left)
        kt::StopProcess(detached);
    EXPECT_FALSE(left) << "the detached process outlived its command";
}

// Eight users together can fill every connection the helper takes; a ninth
// is still answered, at the cost of an idle connection of one who holds the
// most.
TEST_F(HelperProcessTest, EightUsersHoldingAllTheyMayLeaveANinthUserServed)
{
    KORVANE_REQUIRE_ROOT();
    StartHelper(PermittingThisTest());
    OpenSandboxToOtherUsers();
    const Xpc::ListenerLimits limits;
    const uid_t holders = static_cast<uid_t>(limits.connectionsInTotal / limits.connectionsPerUser);
    const int share = static_cast<int>(limits.connectionsPerUser);
    std::vector<std::unique_ptr<kt::UserProcess>> users;
    for (uid_t uid = kNobody; uid > kNobody - holders; --uid)
    {
        users.push_back(std::make_unique<kt::UserProcess>(uid, HoldAnsweredConnections(share)));
        ASSERT_EQ(users.back()->NextReport(), std::to_string(share));
    }
    // Several at once, each one made room for while the others are held.
    kt::UserProcess ninth(kNobody - holders, HoldAnsweredConnections(4));
    EXPECT_EQ(ninth.NextReport(), "4");
    EXPECT_TRUE(helper->Running());
}
