// The real InstallHelper process in a sandbox, spoken to over the mini-XPC:
// version requests, commands run only for the permitted client and only in
// the permitted forms, and version requests answered while a command runs.
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/HelperBless.h"
#include "platform/HelperConfiguration.h"
#include "platform/PrivilegedCommands.h"
#include "platform/ShellWords.h"
#include "platform/SystemPaths.h"
#include "platform/XpcConnection.h"
#include "platform/XpcSocket.h"
#include "scanner/BundleVersion.h"
#include "tests/support/Archives.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;
using namespace Korvane;
namespace kt = Korvane::Test;
using Platform::QuoteShellWord;

namespace
{
constexpr auto kPatience = std::chrono::seconds(20);

std::string OwnExecutable()
{
    return fs::canonical("/proc/self/exe").string();
}

// One client connection; Ask sends a request and waits for its reply text.
class Client
{
public:
    Client() : connection_(Platform::kHelperLabel, true) { connection_.Resume(); }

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

class HelperProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(sandbox / "helper");
        fs::create_directories(sandbox / "target");
    }

    Platform::HelperConfiguration PermittingThisTest() const
    {
        Platform::HelperConfiguration configuration;
        configuration.permittedExecutable = OwnExecutable();
        configuration.permittedUid = static_cast<unsigned>(getuid());
        configuration.installerPath = kt::BuildPath("libexec/korvane/installer");
        configuration.installTarget = Platform::InstallTarget();
        return configuration;
    }

    void StartHelper(const Platform::HelperConfiguration& configuration)
    {
        ASSERT_TRUE(
            Platform::WriteHelperConfiguration(Platform::HelperConfigurationPath(), configuration));
        helper = std::make_unique<kt::ChildProcess>(
            kt::BuildPath("libexec/korvane/InstallHelper"), std::vector<std::string>{},
            std::map<std::string, std::string>{{"KORVANE_SANDBOX", sandbox.Path()}});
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

    std::string Script(const std::string& name, const std::string& body) const
    {
        const std::string path = sandbox / name;
        kt::WriteFile(path, body + "\n");
        return path;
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

TEST_F(HelperProcessTest, InstallerCommandInstallsThePackageBelowTheTarget)
{
    StartHelper(PermittingThisTest());
    const std::string package = sandbox / "My \"Product\"; touch pwned $(id).pkg";
    kt::WriteArchive(package,
                     {{"Applications/Demo", "", kt::ArchiveEntry::Kind::Folder},
                      {"Applications/Demo/payload.txt", "installed"}},
                     kt::ArchiveFormat::Tar);
    const std::string command = QuoteShellWord(kt::BuildPath("libexec/korvane/installer")) +
                                " -verboseR -target " + QuoteShellWord(Platform::InstallTarget()) +
                                " -pkg " + QuoteShellWord(package);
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

TEST_F(HelperProcessTest, ClientThatIsNotPermittedIsRefused)
{
    auto otherExecutable = PermittingThisTest();
    otherExecutable.permittedExecutable = "/usr/bin/true";
    auto otherUser = PermittingThisTest();
    otherUser.permittedUid = getuid() + 4242;
    for (const auto& configuration : {otherExecutable, otherUser})
    {
        StartHelper(configuration);
        const std::string marker = sandbox / "ran";
        const std::string script = Script("touch.sh", "touch " + QuoteShellWord(marker));
        Client client;
        EXPECT_NE(client.Ask("run " + Platform::UninstallerCommand(script)), "ok");
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_FALSE(client.Ask("GETVERSION").empty());
        helper->Stop();
    }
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
