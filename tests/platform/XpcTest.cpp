// The mini-XPC between a real listener and real connections in a sandbox:
// replies, peer credentials, and the error semantics the message clients
// rely on (no service, cancel, the service going away, frame limits, the
// privileged listener check).
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/SystemPaths.h"
#include "platform/XpcConnection.h"
#include "platform/XpcListener.h"
#include "tests/support/Sandbox.h"

using namespace Korvane::Xpc;
namespace kt = Korvane::Test;

namespace
{
constexpr auto kPatience = std::chrono::seconds(20);
const char* const kService = "com.Korvane.Echo";

// Records every event of a connection in order.
class Recorder
{
public:
    Handler Named(const std::string& name)
    {
        return [this, name](const Event& event)
        {
            std::lock_guard<std::mutex> guard(lock_);
            entries_.push_back(name + ":" + Describe(event));
        };
    }

    std::vector<std::string> WaitFor(size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline)
        {
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (entries_.size() >= count)
                    return entries_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::lock_guard<std::mutex> guard(lock_);
        return entries_;
    }

private:
    static std::string Describe(const Event& event)
    {
        if (!event.error)
        {
            std::string text;
            event.dictionary.GetData("message", text);
            return text;
        }
        switch (*event.error)
        {
            case Error::ConnectionInvalid:
                return "invalid";
            case Error::ConnectionInterrupted:
                return "interrupted";
            case Error::TerminationImminent:
                return "termination";
            default:
                return "rejected";
        }
    }

    std::mutex lock_;
    std::vector<std::string> entries_;
};

Dictionary Text(const std::string& text)
{
    Dictionary dictionary;
    dictionary.SetData("message", text);
    return dictionary;
}

// Echoes "message" back, except "hold", which is answered only when released.
class EchoService
{
public:
    EchoService()
        : listener_(kService, false,
                    [this](PeerConnection& peer, const Message& message)
                    {
                        std::string text;
                        message.dictionary.GetData("message", text);
                        std::call_once(firstMessage_, [&] { lastPeer_.set_value(peer.Peer()); });
                        if (text == "hold")
                            release_.wait();
                        if (text == "silent")
                            return;
                        peer.Reply(message, Text("echo " + text));
                    }),
          release_(releasePromise_.get_future().share())
    {
        std::string error;
        started_ = listener_.Start(error);
        EXPECT_TRUE(started_) << error;
    }
    // The serving threads use the members below the listener, so they end
    // before those members do.
    ~EchoService() { Stop(); }

    void Release()
    {
        if (!released_)
            releasePromise_.set_value();
        released_ = true;
    }
    void Stop()
    {
        Release();
        listener_.Shutdown();
    }
    // The credentials of the first message's peer, once it has arrived.
    PeerCredentials FirstPeer() { return lastPeer_.get_future().get(); }

private:
    Listener listener_;
    std::promise<void> releasePromise_;
    std::shared_future<void> release_;
    std::once_flag firstMessage_;
    std::promise<PeerCredentials> lastPeer_;
    bool released_ = false;
    bool started_ = false;
};

class XpcTest : public ::testing::Test
{
protected:
    kt::Sandbox sandbox;
    Recorder recorder;
};
}  // namespace

TEST_F(XpcTest, ReplyArrivesWithThePeersCredentials)
{
    EchoService service;
    Connection connection(kService, false);
    connection.SetEventHandler(recorder.Named("event"));
    connection.Resume();
    connection.SendWithReply(Text("hello"), recorder.Named("reply"));
    EXPECT_EQ(recorder.WaitFor(1), std::vector<std::string>{"reply:echo hello"});
    const PeerCredentials peer = service.FirstPeer();
    EXPECT_EQ(peer.pid, getpid());
    EXPECT_EQ(peer.uid, getuid());
    EXPECT_EQ(peer.executable, boost::filesystem::canonical("/proc/self/exe").string());
}

TEST_F(XpcTest, NoSuchServiceIsInvalidForTheSendAndTheEventHandler)
{
    Connection connection("com.Korvane.Nobody", false);
    connection.SetEventHandler(recorder.Named("event"));
    connection.Resume();
    connection.SendWithReply(Text("a"), recorder.Named("reply"));
    EXPECT_EQ(recorder.WaitFor(2), (std::vector<std::string>{"reply:invalid", "event:invalid"}));
    connection.SendWithReply(Text("b"), recorder.Named("later"));
    EXPECT_EQ(recorder.WaitFor(3).back(), "later:invalid");
}

TEST_F(XpcTest, CancelFailsOutstandingRepliesFirstThenTellsTheEventHandlerOnce)
{
    EchoService service;
    Connection connection(kService, false);
    connection.SetEventHandler(recorder.Named("event"));
    connection.Resume();
    connection.SendWithReply(Text("hold"), recorder.Named("first"));
    connection.SendWithReply(Text("hold"), recorder.Named("second"));
    service.FirstPeer();
    connection.Cancel();
    connection.Cancel();
    const auto events = recorder.WaitFor(3);
    EXPECT_EQ(events,
              (std::vector<std::string>{"first:invalid", "second:invalid", "event:invalid"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(recorder.WaitFor(3).size(), 3u);
}

TEST_F(XpcTest, ServiceGoingAwayInterruptsAndTheNextSendReconnects)
{
    auto service = std::make_unique<EchoService>();
    Connection connection(kService, false);
    connection.SetEventHandler(recorder.Named("event"));
    connection.Resume();
    connection.SendWithReply(Text("silent"), recorder.Named("lost"));
    service->FirstPeer();
    service->Stop();
    auto events = recorder.WaitFor(3);
    EXPECT_EQ(events, (std::vector<std::string>{"event:termination", "lost:interrupted",
                                                "event:interrupted"}));
    service = std::make_unique<EchoService>();
    connection.SendWithReply(Text("again"), recorder.Named("reply"));
    EXPECT_EQ(recorder.WaitFor(4).back(), "reply:echo again");
}

TEST_F(XpcTest, OversizedFramesAreRefusedOnBothSides)
{
    EchoService service;
    Connection connection(kService, false);
    connection.Resume();
    connection.SendWithReply(Text(std::string(kMaxFrameBytes, 'x')), recorder.Named("big"));
    EXPECT_EQ(recorder.WaitFor(1).back(), "big:rejected");
    connection.SendWithReply(Text("small"), recorder.Named("small"));
    EXPECT_EQ(recorder.WaitFor(2).back(), "small:echo small");

    // A peer that announces a larger frame is disconnected without an answer.
    const int raw = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = Korvane::Platform::ServiceFolder(false) + "/" + kService;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const uint32_t tooLong = kMaxFrameBytes + 1;
    ASSERT_EQ(write(raw, &tooLong, sizeof tooLong), 4);
    char byte;
    EXPECT_EQ(read(raw, &byte, 1), 0);
    close(raw);
}

TEST_F(XpcTest, PrivilegedConnectionRefusesAListenerOfAnotherUser)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run a listener as another user";
    boost::filesystem::permissions(sandbox.Path(), boost::filesystem::perms(0755));
    boost::filesystem::create_directories(Korvane::Platform::ServiceFolder(true));
    boost::filesystem::permissions(Korvane::Platform::ServiceFolder(true),
                                   boost::filesystem::perms(0777));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t impostor = fork();
    if (impostor == 0)
    {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        Listener listener(kService, true,
                          [](PeerConnection& peer, const Message& message)
                          { peer.Reply(message, Text("impostor")); });
        std::string error;
        const char started = listener.Start(error) ? 1 : 0;
        (void)!write(ready[1], &started, 1);
        pause();
        _exit(0);
    }
    char started = 0;
    ASSERT_EQ(read(ready[0], &started, 1), 1);
    ASSERT_EQ(started, 1);

    Connection privileged(kService, true);
    privileged.Resume();
    privileged.SendWithReply(Text("secret"), recorder.Named("privileged"));
    EXPECT_EQ(recorder.WaitFor(1).back(), "privileged:invalid");

    kill(impostor, SIGKILL);
    waitpid(impostor, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}
