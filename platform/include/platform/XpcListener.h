// The listening side of the mini-XPC: serves a named service on its socket,
// one thread per connected client, so that a slow request of one client never
// delays another's. The message handler runs on the client's thread with the
// peer's credentials (pid, uid, executable) taken when it connected; nothing
// it throws escapes. Shutdown (any thread but a handler) tells every client
// that termination is imminent, closes the connections and joins the threads,
// after each running handler has returned.
// The socket is the one the service manager handed over when it started the
// process for a client (it stays the manager's when the listener ends), else
// one of its own.
// Any local user may connect, so the listener stays bounded whatever they do
// (ListenerLimits): connections beyond a user's share are refused (a
// notification with the refusal text, then closed); when the total is
// reached, a user below their share takes the place of the oldest idle
// connection of whoever holds the most, so that no group of users keeps the
// others out, and is refused only when nothing can give way; a connection
// that leaves a frame unfinished or sends nothing for too long is closed;
// running out of descriptors pauses accepting instead of spinning; a thread
// that cannot be created costs only its connection.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/XpcDictionary.h"
#include "platform/XpcSocket.h"

namespace Korvane::Xpc
{

struct Message
{
    Dictionary dictionary;
    bool wantsReply = false;
    uint64_t replyId = 0;
};

// One connected client. Reply and Notify may be called from any thread.
class PeerConnection
{
public:
    PeerConnection(int socket, PeerCredentials peer);
    ~PeerConnection();

    const PeerCredentials& Peer() const { return peer_; }
    // False when the message wants no reply or the client has gone.
    bool Reply(const Message& request, const Dictionary& reply);
    bool Notify(const Dictionary& notification);
    bool SendTerminationImminent();
    void Close();

    int Socket() const { return socket_; }

private:
    bool Write(const Frame& frame);

    int socket_;
    PeerCredentials peer_;
    std::mutex writeLock_;
};

using MessageHandler = std::function<void(PeerConnection&, const Message&)>;

// The bounds of one listener, all in one place. Defaults are the helper's:
// one connection per updater suffices, so a user's share leaves room for
// several products updating at once, and the total keeps the thread count
// (one per connection, plus two) small even when several users flood it.
struct ListenerLimits
{
    size_t connectionsPerUser = 8;
    size_t connectionsInTotal = 64;
    // A frame that has begun must be complete within this time.
    std::chrono::milliseconds frameTimeout{5000};
    // A connection on which no frame begins within this time is closed
    // (counted from its acceptance or its last handled frame).
    std::chrono::milliseconds idleTimeout{10000};
    // How long accepting pauses when the process has no descriptor left.
    std::chrono::milliseconds acceptPause{100};
};

// The notification text a refused connection gets before it is closed.
extern const char* const kTooManyConnectionsRefusal;

class Listener
{
public:
    Listener(std::string serviceName, bool privileged, MessageHandler handler,
             ListenerLimits limits = ListenerLimits());
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Takes the service manager's socket or binds the service's own, and
    // starts accepting; false with the reason.
    bool Start(std::string& error);
    void Shutdown();

    // Whether the service manager handed the socket over (and starts this
    // process again for the next client).
    bool Activated() const { return activated_; }
    // True when no client has been connected for the whole period.
    bool IdleFor(std::chrono::milliseconds period) const;

private:
    // Shared by a session's thread and the accept thread.
    struct SessionState
    {
        std::atomic<bool> done{false};
        std::atomic<bool> busy{false};     // a handler runs
        std::atomic<bool> evicted{false};  // closed to make room; no longer counted
        std::atomic<std::chrono::steady_clock::rep> lastActive{0};  // last request arrived
    };

    struct Session
    {
        std::shared_ptr<PeerConnection> peer;
        std::thread thread;
        std::shared_ptr<SessionState> state;
    };

    enum class AcceptResult
    {
        Done,
        OutOfDescriptors,
    };

    void AcceptLoop();
    AcceptResult Accept();
    bool HasRoomFor(uid_t uid);  // sessionsLock_ held; may evict to make room
    void Refuse(PeerConnection& peer);
    void StartSession(int client, const PeerCredentials& peer);
    void Serve(PeerConnection& peer, SessionState& state);
    bool WaitForBytes(PeerConnection& peer, bool frameBegun,
                      std::chrono::steady_clock::time_point since);
    // The number of frames taken from inbound; keepServing false on a malformed one.
    size_t DispatchFrames(PeerConnection& peer, SessionState& state, std::string& inbound,
                          bool& keepServing);
    void CallHandler(PeerConnection& peer, SessionState& state, const Message& message);
    void NoteActivity();
    void ReapFinishedSessions();

    const std::string serviceName_;
    const bool privileged_;
    const MessageHandler handler_;
    const ListenerLimits limits_;
    int socket_ = -1;
    int wake_[2] = {-1, -1};
    std::thread acceptThread_;
    mutable std::mutex sessionsLock_;
    std::list<Session> sessions_;
    std::atomic<bool> shutDown_{false};
    bool activated_ = false;
    std::atomic<std::chrono::steady_clock::rep> lastActivity_{0};
};

}  // namespace Korvane::Xpc
