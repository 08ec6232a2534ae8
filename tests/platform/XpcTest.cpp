// The mini-XPC between a real listener and real connections in a sandbox:
// replies, peer credentials, and the error semantics the message clients
// rely on (no service, cancel, the service going away, frame limits, the
// privileged listener check), and the listener's bounds against other users.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/SystemPaths.h"
#include "platform/XpcConnection.h"
#include "platform/XpcListener.h"
#include "support/OtherUser.h"
#include "support/RawXpcPeer.h"
#include "support/Requirements.h"
#include "support/Sandbox.h"

using namespace Korvane::Xpc;
namespace kt = Korvane::Test;

namespace
{
// Waits end as soon as their condition holds, so this long bound costs time only when a test is
// failing.
constexpr auto kPatience = std::chrono::seconds(20);
const char* const kService = "com.Korvane.Echo";

// Records every event of a connection in order.
class Recorder
{
public:
    // The handler captures this recorder by pointer, so the recorder must outlive each connection
    // given one. The fixture owns it, and the tests' connections are locals that are destroyed
    // earlier.
    Handler Named(const std::string& name)
    {
        return [this, name](const Event& event)
        {
            std::lock_guard<std::mutex> guard(lock_);
            entries_.push_back(name + ":" + Describe(event));
        };
    }

    // Returns a copy of everything recorded so far, which may be more than count, so comparing the
    // whole vector also catches surplus events. On timeout it returns the shorter list and leaves
    // the failure to the caller's assertion.
    std::vector<std::string> WaitFor(size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline)
        {
            {
                // The lock is dropped before the sleep below, otherwise the handlers could not add
                // the entries being waited for.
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
            // Any error not named above reads as "rejected"; the oversized send below expects this
            // text.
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
    explicit EchoService(ListenerLimits limits = ListenerLimits())
        : listener_(
              kService, false,
              [this](PeerConnection& peer, const Message& message)
              {
                  std::string text;
                  message.dictionary.GetData("message", text);
                  // A promise accepts one value and throws on a second, hence the once_flag: later
                  // messages leave the first peer's credentials in place.
                  std::call_once(firstMessage_, [&] { lastPeer_.set_value(peer.Peer()); });
                  if (text == "hold")
                  {
                      std::call_once(firstHold_, [&] { holding_.set_value(); });
                      // Parks the thread running this handler until Release. After that the shared
                      // future stays ready, so a later "hold" is answered at once.
                      release_.wait();
                  }
                  // Returning without Reply leaves the client's request outstanding, which the
                  // interruption test needs.
                  if (text == "silent")
                      return;
                  peer.Reply(message, Text("echo " + text));
              },
              limits),
          release_(releasePromise_.get_future().share())
    {
        std::string error;
        // Started in the body rather than the initialiser list, because the handler uses members
        // declared after listener_ and may run as soon as the listener is up.
        started_ = listener_.Start(error);
        EXPECT_TRUE(started_) << error;
    }
    // The serving threads use the members below the listener, so they end
    // before those members do.
    ~EchoService() { Stop(); }

    // May be called repeatedly: the flag prevents a second set_value, which would throw. Stop
    // relies on this when a test has already released the service. The flag is a plain bool, so
    // keep these calls on one thread.
    void Release()
    {
        if (!released_)
            releasePromise_.set_value();
        released_ = true;
    }
    void Stop()
    {
        // Handlers waiting on a "hold" are let go first, so that Shutdown does not meet one that
        // can never finish. A test may call Stop itself and the destructor calls it again, so
        // Shutdown has to accept a second call.
        Release();
        listener_.Shutdown();
    }
    // The credentials of the first message's peer, once it has arrived.
    PeerCredentials FirstPeer() { return lastPeer_.get_future().get(); }
    // Returns once a "hold" request is being handled.
    void WaitUntilHolding() { holding_.get_future().wait(); }

private:
    Listener listener_;
    std::promise<void> releasePromise_;
    // Must stay declared after releasePromise_, since members are initialised in declaration order
    // and this one is made from that promise.
    std::shared_future<void> release_;
    std::once_flag firstMessage_;
    // get_future works once per promise, so FirstPeer can be called once per service; the same
    // goes for holding_ and WaitUntilHolding.
    std::promise<PeerCredentials> lastPeer_;
    std::once_flag firstHold_;
    std::promise<void> holding_;
    bool released_ = false;
    bool started_ = false;
};

// Both members are destroyed after the test body's locals, so services and connections end while
// the sandbox and the recorder still exist.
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
    // Comparing the whole list also shows that no connection event came before the reply.
    EXPECT_EQ(recorder.WaitFor(1), std::vector<std::string>{"reply:echo hello"});
    const PeerCredentials peer = service.FirstPeer();
    // Listener and client share this process, so the credentials must be the test's own. The /proc
    // link is resolved to the real path before comparing.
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
    // An invalid connection stays invalid: a further send fails through its own reply handler.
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
    // Waits until the service has received a message, so that Cancel meets requests that are
    // really outstanding. The credentials themselves are not needed here.
    service.FirstPeer();
    connection.Cancel();
    // The second Cancel must add nothing: the expected list has a single "event:invalid", after
    // both replies in the order they were sent.
    connection.Cancel();
    const auto events = recorder.WaitFor(3);
    EXPECT_EQ(events,
              (std::vector<std::string>{"first:invalid", "second:invalid", "event:invalid"}));
    // WaitFor(3) returns at once when three entries exist, so this pause gives a wrongly repeated
    // event time to show up.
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
    // Stopping with the "silent" request unanswered must give three steps in order: the warning to
    // the event handler, the failed reply, then the interruption.
    service->Stop();
    auto events = recorder.WaitFor(3);
    EXPECT_EQ(events, (std::vector<std::string>{"event:termination", "lost:interrupted",
                                                "event:interrupted"}));
    // The new service starts before the assignment destroys the old one, whose destructor shuts
    // down its listener again. That late shutdown must not disturb the new listener under the same
    // name.
    service = std::make_unique<EchoService>();
    // The same Connection object is used again: unlike "invalid", an interruption is not final.
    connection.SendWithReply(Text("again"), recorder.Named("reply"));
    EXPECT_EQ(recorder.WaitFor(4).back(), "reply:echo again");
}

TEST_F(XpcTest, OversizedFramesAreRefusedOnBothSides)
{
    EchoService service;
    Connection connection(kService, false);
    connection.Resume();
    // The text alone is as long as the largest frame, so together with its key the message is over
    // the limit.
    connection.SendWithReply(Text(std::string(kMaxFrameBytes, 'x')), recorder.Named("big"));
    EXPECT_EQ(recorder.WaitFor(1).back(), "big:rejected");
    // The refused send must leave the connection usable for the next one.
    connection.SendWithReply(Text("small"), recorder.Named("small"));
    EXPECT_EQ(recorder.WaitFor(2).back(), "small:echo small");

    // A peer that announces a larger frame is disconnected without an answer.
    const int raw = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = Korvane::Platform::ServiceFolder(false) + "/" + kService;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A frame starts with a four-byte length. This is the smallest value over the limit, and no
    // body follows, so the length alone must cause the disconnect.
    const uint32_t tooLong = kMaxFrameBytes + 1;
    ASSERT_EQ(write(raw, &tooLong, sizeof tooLong), 4);
    char byte;
    // A result of 0 is the end of the stream: the service closed the connection without sending a
    // byte.
    EXPECT_EQ(read(raw, &byte, 1), 0);
    close(raw);
}

// A child process running as another user hosts the service in the privileged folder, and the
// privileged client must refuse to talk to it.
TEST_F(XpcTest, PrivilegedConnectionRefusesAListenerOfAnotherUser)
{
    KORVANE_REQUIRE_ROOT();
    // The child gives up root, so it needs to pass through the sandbox folder and to create its
    // socket in the service folder.
    boost::filesystem::permissions(sandbox.Path(), boost::filesystem::perms(0755));
    boost::filesystem::create_directories(Korvane::Platform::ServiceFolder(true));
    boost::filesystem::permissions(Korvane::Platform::ServiceFolder(true),
                                   boost::filesystem::perms(0777));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t impostor = fork();
    if (impostor == 0)
    {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. The child leaves through _exit so that it does not run the test program's
        // cleanup, which belongs to the parent.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        Listener listener(kService, true,
                          [](PeerConnection& peer, const Message& message)
                          { peer.Reply(message, Text("impostor")); });
        std::string error;
        const char started = listener.Start(error) ? 1 : 0;
        (void)!write(ready[1], &started, 1);
        // Keeps the listener alive until the parent kills the child.
        pause();
        _exit(0);
    }
    char started = 0;
    // Blocks until the child has tried to listen. A missing service also gives "invalid", so the
    // result below proves something only once the listener is known to be up.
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

namespace
{
// Each of n connections asks for an echo as the child's user and holds on;
// the report counts "<echoed> <refused>".
kt::UserProcess::Body AskAndHold(int n)
{
    // n is captured by value because the body runs after AskAndHold has returned.
    return [n](kt::UserProcess& self)
    {
        // Holding the peers here keeps earlier connections open while later ones are tried, which
        // is what uses up the limits.
        std::vector<std::unique_ptr<kt::RawXpcPeer>> peers;
        int echoed = 0, refused = 0;
        for (int i = 0; i < n; ++i)
        {
            peers.push_back(std::make_unique<kt::RawXpcPeer>(kService, false));
            const std::string answer = peers.back()->Ask("hello");
            echoed += answer == "echo hello" ? 1 : 0;
            // A refusal counts only if the notice arrives and the connection is then closed. Any
            // other outcome is in neither number, so the two no longer add up to n.
            refused +=
                answer == std::string("<notification: ") + kTooManyConnectionsRefusal + ">" &&
                        peers.back()->ClosedByService()
                    ? 1
                    : 0;
        }
        self.Report(std::to_string(echoed) + " " + std::to_string(refused));
        self.WaitForRelease();
        return 0;
    };
}
}  // namespace

TEST_F(XpcTest, ConnectionsBeyondAUsersShareOrTheTotalAreRefused)
{
    KORVANE_REQUIRE_ROOT();
    ListenerLimits limits;
    limits.connectionsPerUser = 2;
    limits.connectionsInTotal = 3;
    EchoService service(limits);
    // Other users may pass through the sandbox folder to reach the socket, but not list it.
    boost::filesystem::permissions(sandbox.Path(), boost::filesystem::perms(0711));

    // With a share of 2, the first two connections are echoed and the third is refused, giving "2
    // 1".
    kt::UserProcess first(kt::kNobodyUid, AskAndHold(3));
    EXPECT_EQ(first.NextReport(), "2 1") << "the user's share";
    // The first user holds 2 of the 3 places. This user's first connection fills the total; the
    // second is within their share but finds no place, giving "1 1".
    kt::UserProcess second(kt::kNobodyUid - 1, AskAndHold(2));
    EXPECT_EQ(second.NextReport(), "1 1") << "the total";

    first.Finish();
    second.Finish();
    // Their connections are released as their threads notice the ends.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::string answer;
    // The places come free some time after the processes end, so refused attempts are repeated
    // with a fresh connection.
    while (answer != "echo hello" && std::chrono::steady_clock::now() < deadline)
    {
        kt::RawXpcPeer peer(kService, false);
        answer = peer.Ask("hello");
    }
    EXPECT_EQ(answer, "echo hello");
}

// When the total is reached, a user below their share takes the place of the
// oldest idle connection of the user who holds the most; a connection whose
// request is still being handled is never the one, and no place is taken from
// someone who would then hold no more than the newcomer.
TEST_F(XpcTest, NewcomerTakesThePlaceOfTheOldestIdleConnectionOfTheGreatestHolder)
{
    KORVANE_REQUIRE_ROOT();
    ListenerLimits limits;
    // Share and total are equal, so one user can fill the listener alone.
    limits.connectionsPerUser = 3;
    limits.connectionsInTotal = 3;
    EchoService service(limits);
    boost::filesystem::permissions(sandbox.Path(), boost::filesystem::perms(0711));

    kt::UserProcess holder(
        kt::kNobodyUid,
        [](kt::UserProcess& self)
        {
            // The busy connection is opened first, so if it survives, that is due to its pending
            // request and not to its age. The other two are then asked in turn, which leaves
            // "older" idle the longest.
            kt::RawXpcPeer busy(kService, false), older(kService, false), newer(kService, false);
            busy.SendBytes(kt::RawXpcPeer::RequestBytes("hold"));
            const bool answered =
                older.Ask("hello") == "echo hello" && newer.Ask("hello") == "echo hello";
            self.Report(answered ? "holding three" : "not answered");
            self.WaitForRelease();
            std::string text;
            const bool busyKept =
                busy.Read(text) == kt::RawXpcPeer::Outcome::Reply && text == "echo hold";
            const bool olderClosed = older.ClosedByService();
            const bool newerKept = newer.Ask("hello") == "echo hello";
            // Each failed check sets its own bit, so the exit status names all of them: 6 means
            // the older connection was kept and the newer one closed.
            return (busyKept ? 0 : 1) | (olderClosed ? 0 : 2) | (newerKept ? 0 : 4);
        });
    ASSERT_EQ(holder.NextReport(), "holding three");
    // The newcomer may start only once the "hold" request is being handled; before that the busy
    // connection could pass for an idle one.
    service.WaitUntilHolding();

    // The first connection takes a place, leaving holder 2 and newcomer 1. A second would make it
    // 1 against 2, so it is refused.
    kt::UserProcess newcomer(kt::kNobodyUid - 1, AskAndHold(2));
    EXPECT_EQ(newcomer.NextReport(), "1 1") << "one place taken, the second refused";
    // Must come before Finish, because the holder reads the answer to "hold" before it exits.
    service.Release();
    EXPECT_EQ(holder.Finish(), 0) << "1: the busy connection was closed; 2: the older idle one "
                                     "was kept; 4: the newer one was closed";
    newcomer.Finish();
}

TEST_F(XpcTest, ConnectionsThatLeaveAFrameUnfinishedOrStayIdleAreClosed)
{
    KORVANE_REQUIRE_ROOT();
    ListenerLimits limits;
    limits.frameTimeout = std::chrono::milliseconds(200);
    limits.idleTimeout = std::chrono::milliseconds(300);
    EchoService service(limits);
    boost::filesystem::permissions(sandbox.Path(), boost::filesystem::perms(0711));
    // The cases cut this request: 4 bytes are just the length, 6 bytes are the length and the
    // start of the body.
    const std::string request = kt::RawXpcPeer::RequestBytes("hello");
    const struct
    {
        const char* name;
        std::string before;  // sent and answered first
        std::string bytes;   // then sent, never completed
    } cases[] = {
        {"nothing sent", "", ""},
        {"half a frame", "", request.substr(0, request.size() / 2)},
        {"only the length", "", request.substr(0, 4)},
        {"idle after a request", request, ""},
        {"half a frame after a request", request, request.substr(0, 6)},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.name);
        const int status = kt::RunAsUser(
            kt::kNobodyUid,
            [&]
            {
                // Exit status 0 means the service closed the connection and 1 that it did not; 2
                // and 3 mean the setup failed, in the first exchange or in sending the partial
                // frame.
                kt::RawXpcPeer peer(kService, false);
                std::string text;
                if (!item.before.empty() && (!peer.SendBytes(item.before) ||
                                             peer.Read(text) != kt::RawXpcPeer::Outcome::Reply))
                    return 2;
                if (!item.bytes.empty() && !peer.SendBytes(item.bytes))
                    return 3;
                return peer.ClosedByService() ? 0 : 1;
            });
        EXPECT_EQ(status, 0);
    }
    // Closing the stalled connections must leave the listener serving others.
    kt::RawXpcPeer peer(kService, false);
    EXPECT_EQ(peer.Ask("still served"), "echo still served");
}
