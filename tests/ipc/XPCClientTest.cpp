// XPCClient's codes against a real mini-XPC listener standing in for the
// helper in a sandbox.
#include <gtest/gtest.h>
#include <chrono>
#include <future>
#include <thread>

#include "ipc/IPCClient.h"
#include "ipc/XPCClient.h"
#include "platform/HelperBless.h"
#include "platform/XpcListener.h"
#include "support/Sandbox.h"

using namespace Korvane::IPC;
namespace Xpc = Korvane::Xpc;

namespace
{
// Answers by request text: "silent" never, "drop" by closing the connection,
// "bare" without "message", "notify" with a notification first, anything
// else with its echo.
class FakeHelper
{
public:
    // The echo contains the source as well as the text, so a single comparison checks both fields
    // of the request. The listener starts in the constructor, so a client created afterwards finds
    // the service.
    FakeHelper()
        : listener_(Korvane::Platform::kHelperLabel, true,
                    [](Xpc::PeerConnection& peer, const Xpc::Message& message)
                    {
                        std::string text;
                        message.dictionary.GetData("message", text);
                        std::string source;
                        message.dictionary.GetString("source", source);
                        Xpc::Dictionary reply;
                        // Returning without a reply keeps the connection open, so the client can
                        // only run into its own time limit.
                        if (text == "silent")
                            return;
                        if (text == "drop")
                        {
                            // Closing instead of replying makes the pending request fail at once,
                            // with no time limit involved.
                            peer.Close();
                            return;
                        }
                        // There is no return in this branch: the notification goes out first, and
                        // the normal echo follows on the same connection.
                        if (text == "notify")
                        {
                            Xpc::Dictionary notification;
                            notification.SetData("message", "progress 50");
                            peer.Notify(notification);
                        }
                        // For "bare" the reply is still sent, only with an empty dictionary. That
                        // differs from "silent", where no reply exists at all.
                        if (text != "bare")
                            reply.SetData("message", source + " said " + text);
                        peer.Reply(message, reply);
                    })
    {
        std::string error;
        EXPECT_TRUE(listener_.Start(error)) << error;
    }

    // As a helper that is shutting down: tells its clients so first.
    void Stop() { listener_.Shutdown(); }

private:
    Xpc::Listener listener_;
};

class XPCClientTest : public ::testing::Test
{
protected:
    // A member of the fixture, so it is set up before the helper and the clients in a test body
    // and outlives them.
    Korvane::Test::Sandbox sandbox;
};
}  // namespace

TEST_F(XPCClientTest, RequestCarriesSourceAndMessageAndGetsTheReplyText)
{
    FakeHelper helper;
    XPCClient client("updater", "InstallHelper", nullptr, 0, true, true);
    ASSERT_EQ(client.SendWithReply("GETVERSION", true), NoIPCError);
    std::string reply;
    EXPECT_EQ(client.WaitForReply(reply).code, 0);
    EXPECT_EQ(reply, "updater said GETVERSION");
}

// With no service running the send still succeeds, and the error appears only in WaitForReply,
// which leaves the caller's string as it was.
TEST_F(XPCClientTest, NoServiceGivesNoConnection)
{
    XPCClient client("updater", "InstallHelper", nullptr, 0, true, true);
    ASSERT_EQ(client.SendWithReply("GETVERSION", true).code, 0);
    std::string reply = "untouched";
    EXPECT_EQ(client.WaitForReply(reply).code, IPCErrorCode::NoConnection);
    EXPECT_EQ(reply, "untouched");
}

TEST_F(XPCClientTest, SilentHelperTimesOutAndTheNextConnectMakesANewConnection)
{
    FakeHelper helper;
    XPCClient client("updater", "InstallHelper", nullptr, 30, true, true);
    ASSERT_EQ(client.SendWithReply("silent", true).code, 0);
    const auto start = std::chrono::steady_clock::now();
    std::string reply;
    // This client reports an expired limit as NoConnection, unlike SocketClient, which has
    // TimedOut for it.
    EXPECT_EQ(client.WaitForReply(reply).code, IPCErrorCode::NoConnection);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(30));
    // The upper bound is generous on purpose: it only separates the limit of 30 ms from an endless
    // wait.
    EXPECT_LT(waited, std::chrono::seconds(10));

    const ConnectResult connected = client.Connect();
    EXPECT_FALSE(connected.error);
    // The flag shows that the time-out dropped the old connection. The same helper then answers on
    // the new one, so the unanswered request does not spoil later ones.
    EXPECT_TRUE(connected.reconnected);
    ASSERT_EQ(client.SendWithReply("again", false).code, 0);
    EXPECT_EQ(client.WaitForReply(reply).code, 0);
    EXPECT_EQ(reply, "updater said again");
}

// The client has room for one pending reply. Waiting with none pending gives NoRequest. While
// "first" is pending, both kinds of send are refused, even the one that expects no reply, and the
// refusals do not disturb it. Collecting its reply frees the place again, so a second wait gives
// NoRequest.
TEST_F(XPCClientTest, OneOutstandingReplyAtATime)
{
    FakeHelper helper;
    XPCClient client("updater", "InstallHelper", nullptr, 0, true, true);
    std::string reply = "untouched";
    EXPECT_EQ(client.WaitForReply(reply).code, IPCErrorCode::NoRequest);
    EXPECT_EQ(reply, "untouched");
    ASSERT_EQ(client.SendWithReply("first", true).code, 0);
    EXPECT_EQ(client.SendWithReply("second", true).code, IPCErrorCode::ReplyOutstanding);
    EXPECT_EQ(client.Send("third", true).code, IPCErrorCode::ReplyOutstanding);
    EXPECT_EQ(client.WaitForReply(reply).code, 0);
    EXPECT_EQ(reply, "updater said first");
    EXPECT_EQ(client.WaitForReply(reply).code, IPCErrorCode::NoRequest);
}

TEST_F(XPCClientTest, ReplyWithoutMessageIsSuccessWithEmptyText)
{
    FakeHelper helper;
    XPCClient client("updater", "InstallHelper", nullptr, 0, true, true);
    ASSERT_EQ(client.SendWithReply("bare", true).code, 0);
    // Success replaces the old text with an empty one, whereas a failed wait leaves the string
    // alone.
    std::string reply = "previous";
    EXPECT_EQ(client.WaitForReply(reply).code, 0);
    EXPECT_EQ(reply, "");
}

TEST_F(XPCClientTest, OtherErrorRepliesGiveCodeOne)
{
    FakeHelper helper;
    XPCClient client("updater", "InstallHelper", nullptr, 0, true, true);
    // The request is 71,680 bytes long. The helper's handler would merely echo such a text, so the
    // error has to come from the layer beneath it.
    ASSERT_EQ(client.SendWithReply(std::string(70 * 1024, 'x'), true).code, 0);
    std::string reply;
    EXPECT_EQ(client.WaitForReply(reply).code, IPCErrorCode::XpcError);
}

TEST_F(XPCClientTest, NotificationsReachTheHandler)
{
    FakeHelper helper;
    // The notification may arrive on another thread and later than the reply, hence the promise
    // and the wait with a limit. It is declared before the client because the client's handler
    // refers to it.
    std::promise<std::string> notified;
    IPCClient client(
        "updater", "InstallHelper", IPCClient::XpcTransport,
        [&](const std::string& text) { notified.set_value(text); }, 0, true, true);
    ASSERT_EQ(client.SendWithReply("notify", true).code, 0);
    std::string reply;
    EXPECT_EQ(client.WaitForReply(reply).code, 0);
    auto notification = notified.get_future();
    ASSERT_EQ(notification.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(notification.get(), "progress 50");
}

TEST_F(XPCClientTest, RenamedSourceIsWhatTheHelperSees)
{
    FakeHelper helper;
    IPCClient client("updater", "InstallHelper", IPCClient::XpcTransport, nullptr, 0, true, true);
    // The name is changed after construction but before the first send, so the echo shows which of
    // the two names travels with a request.
    client.SetSourceName("installer-thread");
    ASSERT_EQ(client.SendWithReply("hi", true).code, 0);
    std::string reply;
    EXPECT_EQ(client.WaitForReply(reply).code, 0);
    EXPECT_EQ(reply, "installer-thread said hi");
}

// A helper that went away mid-request leaves the client connected: the next
// request goes out on the same connection, which reconnects by itself.
TEST_F(XPCClientTest, InterruptedConnectionStaysConnected)
{
    FakeHelper helper;
    XPCClient client("updater", "InstallHelper", nullptr, 0, true, true);
    ASSERT_EQ(client.SendWithReply("drop", true).code, 0);
    std::string reply;
    EXPECT_EQ(client.WaitForReply(reply).code, IPCErrorCode::NoConnection);
    // The connection's event comes after the reply's; give it time to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // The failed request no longer counts as pending, or the send below would be refused with
    // ReplyOutstanding.
    EXPECT_FALSE(client.Connect().reconnected);
    ASSERT_EQ(client.SendWithReply("again", false).code, 0);
    EXPECT_EQ(client.WaitForReply(reply).code, 0);
    EXPECT_EQ(reply, "updater said again");
}

// A helper announcing its termination ends the connection on the client's
// side too: the next Connect makes a new one.
TEST_F(XPCClientTest, TerminationImminentCancelsTheConnection)
{
    FakeHelper helper;
    XPCClient client("updater", "InstallHelper", nullptr, 0, true, true);
    // A complete exchange first proves that there is a live connection for the helper to end.
    ASSERT_EQ(client.SendWithReply("hello", true).code, 0);
    std::string reply;
    ASSERT_EQ(client.WaitForReply(reply).code, 0);

    helper.Stop();
    // The announcement arrives on its own, not as the answer to a call, so there is nothing to
    // wait on but time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(client.Connect().reconnected);
}

// Without a connection and without leave to make one, nothing can be sent:
// no connection, and no reply is left outstanding.
TEST_F(XPCClientTest, SendingWithoutAConnectionOrLeaveToConnectGivesNoConnection)
{
    // The helper is running, so NoConnection cannot come from a missing service.
    FakeHelper helper;
    XPCClient client("updater", "InstallHelper", nullptr, 0, true, false);
    EXPECT_EQ(client.Send("x", false).code, IPCErrorCode::NoConnection);
    EXPECT_EQ(client.SendWithReply("x", false).code, IPCErrorCode::NoConnection);
    std::string reply;
    // NoRequest shows that the refused send left nothing pending. This differs from a send that
    // was accepted and failed later, whose error WaitForReply would report.
    EXPECT_EQ(client.WaitForReply(reply).code, IPCErrorCode::NoRequest);
}
