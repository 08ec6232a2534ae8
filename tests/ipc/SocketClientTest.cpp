// SocketClient against a small scripted server on its real socket path:
// exact request frames, reply and notification frames, malformed frames,
// time limits, and a listener of another user that hears nothing.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "ipc/SocketClient.h"
#include "support/OtherUser.h"
#include "support/Requirements.h"

using namespace Korvane::IPC;

namespace
{
// Limits how long a test waits for the other side, so a lost event becomes a failure and not a
// hang. It is well above the client limits of at most 5 seconds used below.
constexpr auto kPatience = std::chrono::seconds(20);

// The process id keeps test programs that run at the same time apart, and the counter keeps the
// servers within one program apart. Their sockets share one folder, so equal names would collide.
std::string UniqueServerName()
{
    static std::atomic<int> counter{0};
    return "test" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// A stream socket may hand over fewer bytes than asked for, hence the loop. End of stream and a
// read error both give false, and the string then still has the full size, with zero bytes where
// nothing arrived.
bool ReadExactly(int fd, std::string& into, size_t size)
{
    into.resize(size);
    size_t done = 0;
    while (done < size)
    {
        const ssize_t n = read(fd, into.data() + done, size - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A fatal assertion is allowed only in a function returning void, and it leaves this function
// alone, not the script that called it.
void WriteRaw(int fd, const std::string& bytes)
{
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A frame is a four-byte length in the machine's own byte order, then the body. The length does
// not count itself: the body "abc" gives a length of 3 and a frame of 7 bytes.
std::string Framed(const std::string& body)
{
    const auto length = static_cast<uint32_t>(body.size());
    std::string frame(4, '\0');
    std::memcpy(frame.data(), &length, 4);
    return frame + body;
}

// Listens on the client's socket path; runs the script on the first
// connection, on its own thread, then keeps the connection until destroyed.
class ScriptedServer
{
public:
    using Script = std::function<void(int connection)>;

    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once. Until the thread reaches accept, the connection waits in the backlog.
    explicit ScriptedServer(Script script) : name_(UniqueServerName())
    {
        path_ = SocketClient::SocketPath(name_);
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        // A socket file left at this path would make bind fail, even with nobody listening on it.
        unlink(path_.c_str());
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        thread_ = std::thread(
            [this, script]
            {
                connection_ = accept(listener_, nullptr, nullptr);
                if (connection_ >= 0)
                    script(connection_);
                finished_.set_value();
            });
    }

    ~ScriptedServer()
    {
        // The thread may still be blocked in accept or in a read, so both sockets are shut down
        // before the join. They are closed only afterwards, so that the thread never uses a
        // descriptor number that has been given to something else.
        shutdown(listener_, SHUT_RDWR);
        if (connection_ >= 0)
            shutdown(connection_, SHUT_RDWR);
        thread_.join();
        close(listener_);
        if (connection_ >= 0)
            close(connection_);
        unlink(path_.c_str());
    }

    const std::string& Name() const { return name_; }
    bool WaitFinished()
    {
        return finished_.get_future().wait_for(kPatience) == std::future_status::ready;
    }

    // The next request frame's body; empty when the client went away.
    static std::string ReadRequest(int connection)
    {
        std::string length, body;
        if (!ReadExactly(connection, length, 4))
            return {};
        uint32_t size = 0;
        std::memcpy(&size, length.data(), 4);
        ReadExactly(connection, body, size);
        return body;
    }

private:
    std::string name_;
    std::string path_;
    int listener_ = -1;
    // Written by the server thread and read by the destructor on the test's thread, hence atomic.
    // The value -1 means that no connection was accepted.
    std::atomic<int> connection_{-1};
    std::thread thread_;
    std::promise<void> finished_;
};
}  // namespace

TEST(SocketClient, GetVersionRequestFrameIsExactAndTheReplyIsRead)
{
    // Declared before the server, whose destructor joins the thread, so the script never writes to
    // strings that are gone.
    std::string length, body;
    ScriptedServer server(
        [&](int connection)
        {
            ReadExactly(connection, length, 4);
            // The expected body is 15 bytes for "source:updater" and its newline, 8 for "reply:1"
            // and its newline, and 18 for "message:GETVERSION" with no newline after it: 41 in
            // all.
            ReadExactly(connection, body, 41);
            WriteRaw(connection, Framed("source:InstallHelper\nreply:0\nmessage:1.2.3\n"));
        });
    SocketClient client("updater", server.Name(), nullptr, 5000, true);
    ASSERT_EQ(client.SendWithReply("GETVERSION", true).code, 0);
    std::string reply;
    EXPECT_EQ(client.WaitForReply(reply).code, 0);
    EXPECT_EQ(reply, "1.2.3");
    // The script filled both strings before it wrote the reply, so they are complete once the
    // reply has been read.
    uint32_t size = 0;
    std::memcpy(&size, length.data(), 4);
    EXPECT_EQ(size, 41u);
    EXPECT_EQ(body, "source:updater\nreply:1\nmessage:GETVERSION");
}

TEST(SocketClient, SendWithoutReplyWritesReplyZeroAndReturnsOnceWritten)
{
    // Send does not wait for the server to read, so the body is handed over through a promise and
    // not read from a shared string.
    std::promise<std::string> received;
    ScriptedServer server([&](int connection)
                          { received.set_value(ScriptedServer::ReadRequest(connection)); });
    SocketClient client("updater", server.Name(), nullptr, 5000, false);
    EXPECT_EQ(client.Send("line one\nline two", true).code, 0);
    auto body = received.get_future();
    ASSERT_EQ(body.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(body.get(), "source:updater\nreply:0\nmessage:line one\nline two");
}

TEST(SocketClient, ServerFramesAreParsedOrRefusedAsMalformed)
{
    // The message runs to the end of the frame, so it may contain newlines, and one newline at the
    // very end is dropped: "two\nlines\n" gives "two\nlines". The reply line may be absent.
    // Refused are a reply value of 2, a misspelt or colonless source line, an unknown key and a
    // frame without a message.
    const struct
    {
        const char* frame;
        int code;
        const char* text;
    } cases[] = {
        {"source:h\nmessage:two\nlines\n", 0, "two\nlines"},
        {"source:h\nreply:1\nmessage:", 0, ""},
        {"source:h\nreply:2\nmessage:x", IPCErrorCode::MalformedFrame, ""},
        {"sourc:h\nmessage:x", IPCErrorCode::MalformedFrame, ""},
        {"source\nmessage:x", IPCErrorCode::MalformedFrame, ""},
        {"source:h\nanswer:x", IPCErrorCode::MalformedFrame, ""},
        {"source:h\nreply:0", IPCErrorCode::MalformedFrame, ""},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.frame);
        ScriptedServer server(
            [&](int connection)
            {
                ScriptedServer::ReadRequest(connection);
                WriteRaw(connection, Framed(item.frame));
            });
        SocketClient client("updater", server.Name(), nullptr, 5000, true);
        ASSERT_EQ(client.SendWithReply("GETVERSION", false).code, 0);
        // The marker shows that a refused frame leaves the caller's string alone, while an empty
        // message does overwrite it.
        std::string reply = "untouched";
        EXPECT_EQ(client.WaitForReply(reply).code, item.code);
        EXPECT_EQ(reply, item.code == 0 ? item.text : "untouched");
    }
}

// In each case the script returns early, but ScriptedServer keeps the connection open. The client
// therefore sees silence and not a closed connection, and only its own limit of 100 ms can end the
// wait.
TEST(SocketClient, TimeLimitsCloseTheSocketWithCodeThree)
{
    const std::function<void(int)> scripts[] = {
        // never answers
        [](int connection) { ScriptedServer::ReadRequest(connection); },
        // begins a frame and never finishes it
        [](int connection)
        {
            ScriptedServer::ReadRequest(connection);
            // Ten bytes are the four of the length and "source", so the client has been promised
            // 26 bytes of body and gets 6.
            WriteRaw(connection, Framed("source:h\nmessage:complete?").substr(0, 10));
        },
    };
    for (const auto& script : scripts)
    {
        ScriptedServer server(script);
        SocketClient client("updater", server.Name(), nullptr, 100, true);
        ASSERT_EQ(client.SendWithReply("GETVERSION", false).code, 0);
        std::string reply;
        EXPECT_EQ(client.WaitForReply(reply).code, IPCErrorCode::TimedOut);
        EXPECT_TRUE(client.Connect().reconnected) << "the socket was not closed";
    }

    // never reads: the write stalls once the socket is full
    ScriptedServer server([](int) {});
    SocketClient client("updater", server.Name(), nullptr, 100, true);
    EXPECT_EQ(client.Send(std::string(16 * 1024 * 1024, 'x'), false).code, IPCErrorCode::TimedOut);
}

// A time limit of 0 means none: a reply that takes its time is still the
// reply, not an empty one.
TEST(SocketClient, ZeroTimeLimitWaitsForALateReply)
{
    // The delay of 300 ms would outlast a limit taken as zero milliseconds, so the late text
    // arrives only if 0 switches the limit off.
    ScriptedServer server(
        [](int connection)
        {
            ScriptedServer::ReadRequest(connection);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            WriteRaw(connection, Framed("source:h\nreply:0\nmessage:late"));
        });
    SocketClient client("updater", server.Name(), nullptr, 0, true);
    ASSERT_EQ(client.SendWithReply("GETVERSION", false).code, 0);
    std::string reply;
    EXPECT_EQ(client.WaitForReply(reply).code, 0);
    EXPECT_EQ(reply, "late");
}

TEST(SocketClient, NotificationsReachTheHandlerBeforeAndBetweenReplies)
{
    ScriptedServer server(
        [&](int connection)
        {
            ScriptedServer::ReadRequest(connection);
            // The first notification arrives while the client waits for its reply and must not be
            // taken for it. The last one may arrive after WaitForReply has returned, so the test
            // waits for it separately.
            WriteRaw(connection, Framed("source:h\nnotif:before"));
            WriteRaw(connection, Framed("source:h\nreply:0\nmessage:answer"));
            WriteRaw(connection, Framed("source:h\nnotif:idle"));
        });
    // The handler may run on another thread than the test, so the list is guarded. These three are
    // declared before the client because its handler refers to them.
    std::mutex lock;
    std::vector<std::string> notifications;
    std::promise<void> both;
    SocketClient client(
        "updater", server.Name(),
        [&](const std::string& text)
        {
            std::lock_guard<std::mutex> guard(lock);
            notifications.push_back(text);
            // A promise can be set only once, so this tests for exactly two and not for two or
            // more.
            if (notifications.size() == 2)
                both.set_value();
        },
        5000, true);
    ASSERT_EQ(client.SendWithReply("GETVERSION", false).code, 0);
    std::string reply;
    EXPECT_EQ(client.WaitForReply(reply).code, 0);
    EXPECT_EQ(reply, "answer");
    ASSERT_EQ(both.get_future().wait_for(kPatience), std::future_status::ready);
    // Taken only after the wait: holding the lock while waiting would block the handler that has
    // to fulfil the promise.
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(notifications, (std::vector<std::string>{"before", "idle"}));
}

TEST(SocketClient, NoServerOrNoSocketGivesNoConnection)
{
    SocketClient client("updater", UniqueServerName(), nullptr, 100, true);
    EXPECT_EQ(client.Connect().error.code, IPCErrorCode::NoConnection);
    EXPECT_EQ(client.Send("x", true).code, IPCErrorCode::NoConnection);
    EXPECT_EQ(client.Send("x", false).code, IPCErrorCode::NoConnection);
    // Here the send itself succeeds, and the missing server is reported by WaitForReply.
    ASSERT_EQ(client.SendWithReply("x", false).code, 0);
    std::string reply;
    EXPECT_EQ(client.WaitForReply(reply).code, IPCErrorCode::NoConnection);
}

TEST(SocketClient, SocketPathIsCutTo103Bytes)
{
    EXPECT_EQ(SocketClient::SocketPath("InstallHelper"), "/tmp/Korvane.InstallHelper");
    // The prefix "/tmp/Korvane." takes 13 bytes, so 90 of the 200 remain. With its closing zero
    // the path takes 104 bytes, the size of the address field on macOS. Long names that differ
    // only after their 90th byte share one path.
    EXPECT_EQ(SocketClient::SocketPath(std::string(200, 'n')).size(), 103u);
}

// The socket lies in the shared temporary folder: another user who binds its
// name first must not hear a single byte of a request.
TEST(SocketClient, ListenerOfAnotherUserHearsNothing)
{
    // Only root can start a process under another user's id.
    KORVANE_REQUIRE_ROOT();
    const std::string name = UniqueServerName();
    const std::string path = SocketClient::SocketPath(name);
    Korvane::Test::UserProcess impostor(
        Korvane::Test::kNobodyUid,
        [&](Korvane::Test::UserProcess& self)
        {
            const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                listen(listener, 4) != 0)
                return 1;
            // The test waits for this report before it creates the client, so the other user
            // already holds the path when the client connects.
            self.Report("listening");
            const int connection = accept(listener, nullptr, nullptr);
            size_t heard = 0;
            char buffer[256];
            // Counts until the end of the stream, so the total is reported only after the client
            // has closed its side.
            for (ssize_t n; (n = read(connection, buffer, sizeof buffer)) > 0;)
                heard += static_cast<size_t>(n);
            self.Report(std::to_string(heard));
            return 0;
        });
    ASSERT_EQ(impostor.NextReport(), "listening");
    {
        // The inner block destroys the client, and with it the socket, before the count is read. A
        // client still alive there could leave the other process blocked in its read and this test
        // waiting for the report.
        SocketClient client("updater", name, nullptr, 1000, false);
        EXPECT_EQ(client.SendWithReply("run secret", true).code, IPCErrorCode::NoConnection);
    }
    EXPECT_EQ(impostor.NextReport(), "0");
    EXPECT_EQ(impostor.Finish(), 0);
    // The other process leaves its socket file behind, so the test removes it.
    unlink(path.c_str());
}
