/*
 * Accepts clients of a named local service on one thread and serves each admitted client on a
 * thread of its own. Accepted sockets pass a room check, then bytes run from recv through the
 * frame decoder to the message handler. A session thread does not take itself off the list: it
 * marks its state done and writes to the wake pipe, and the accept loop joins and drops it. The
 * session list is shared under sessionsLock_. Shutdown relies on its order: accept thread first,
 * then sessions, then the descriptors they use.
 */
#include "platform/XpcListener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <map>
#include <system_error>

#include "basictools/CLog.h"

namespace Korvane::Xpc
{

namespace
{
constexpr int kWriteTimeoutMs = 10000;
const char* const kLogCategory = "install";
}  // namespace

const char* const kTooManyConnectionsRefusal = "refused: too many connections";

PeerConnection::PeerConnection(int socket, PeerCredentials peer)
    : socket_(socket), peer_(std::move(peer))
{
}

PeerConnection::~PeerConnection()
{
    // The session list and the session's thread share ownership, so the descriptor number cannot
    // be reused while either still holds the connection.
    close(socket_);
}

bool PeerConnection::Reply(const Message& request, const Dictionary& reply)
{
    if (!request.wantsReply)
        return false;
    Frame frame;
    frame.kind = FrameKind::Reply;
    frame.replyId = request.replyId;
    frame.dictionary = reply;
    return Write(frame);
}

bool PeerConnection::Notify(const Dictionary& notification)
{
    Frame frame;
    frame.dictionary = notification;
    return Write(frame);
}

bool PeerConnection::SendTerminationImminent()
{
    Frame frame;
    frame.kind = FrameKind::TerminationImminent;
    return Write(frame);
}

void PeerConnection::Close()
{
    // Uses shutdown, not close: it wakes a thread blocked on this socket, while the descriptor
    // stays valid until the destructor.
    shutdown(socket_, SHUT_RDWR);
}

bool PeerConnection::Write(const Frame& frame)
{
    std::string bytes;
    if (!FrameCodec::Encode(frame, bytes))
        return false;
    // Keeps frames whole when a handler's reply and another thread's notification meet. Encoding
    // happens before the lock, so only the sending is serialized.
    std::lock_guard<std::mutex> guard(writeLock_);
    return WriteAll(socket_, bytes, kWriteTimeoutMs);
}

Listener::Listener(std::string serviceName, bool privileged, MessageHandler handler,
                   ListenerLimits limits)
    : serviceName_(std::move(serviceName)),
      privileged_(privileged),
      handler_(std::move(handler)),
      limits_(limits)
{
}

Listener::~Listener()
{
    Shutdown();
}

bool Listener::Start(std::string& error)
{
    if (socket_ >= 0)
        return true;
    if (!MakeWakePipe(wake_))
    {
        error = "cannot create a pipe";
        return false;
    }
    socket_ = TakeActivatedSocket(serviceName_, privileged_, error);
    activated_ = socket_ >= 0;
    // An empty error means that no socket was handed over, and only then does the listener bind
    // its own. A handover that went wrong leaves its reason and fails the start.
    if (socket_ < 0 && error.empty())
        socket_ = ListenOnService(serviceName_, privileged_, error);
    if (socket_ < 0)
        return false;
    NoteActivity();
    acceptThread_ = std::thread(&Listener::AcceptLoop, this);
    return true;
}

void Listener::Shutdown()
{
    {
        std::lock_guard<std::mutex> guard(sessionsLock_);
        if (shutDown_ || socket_ < 0)
            return;
        // Set before the wake below, so that the accept loop finds it when the pipe rouses it.
        shutDown_ = true;
    }
    Wake(wake_[1]);
    // Once this thread has ended nobody adds sessions, so the list swapped out below is complete.
    acceptThread_.join();
    std::list<Session> sessions;
    {
        std::lock_guard<std::mutex> guard(sessionsLock_);
        sessions.swap(sessions_);
    }
    for (auto& session : sessions)
    {
        // The notice has to precede Close, after which nothing more can be sent.
        session.peer->SendTerminationImminent();
        session.peer->Close();
    }
    // Joined in a second pass, so that all connections are already closed and the threads wind
    // down side by side rather than one after another.
    for (auto& session : sessions)
        session.thread.join();
    close(socket_);
    // The pipe outlives the session threads because writing to it is the last thing each of them
    // does.
    close(wake_[0]);
    close(wake_[1]);
    const std::string path = ServiceSocketPath(serviceName_, privileged_);
    // A socket file taken over from the service manager is left in place; only one bound here is
    // removed.
    if (!activated_ && !path.empty())
        unlink(path.c_str());
}

// A listed session rules out idleness however quiet it is, and a finished one still counts until
// it is reaped. With no session, the time since the last noted activity decides.
bool Listener::IdleFor(std::chrono::milliseconds period) const
{
    {
        std::lock_guard<std::mutex> guard(sessionsLock_);
        if (!sessions_.empty())
            return false;
    }
    const auto last = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastActivity_.load()));
    return std::chrono::steady_clock::now() - last >= period;
}

void Listener::NoteActivity()
{
    lastActivity_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

// The wake pipe carries both the shutdown and the end of a session, whose
// descriptor and thread are then released at once.
void Listener::AcceptLoop()
{
    bool outOfDescriptors = false;
    for (;;)
    {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {socket_, POLLIN, 0}};
        // After an interrupted poll both revents are still zero, so the pass falls through
        // harmlessly and polls again.
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents)
        {
            // Drained before the reaping below: a session that ends after this point leaves a new
            // byte, which wakes the next poll.
            DrainWakePipe(wake_[0]);
            if (shutDown_)
                return;
        }
        // Takes one client per pass; poll reports the socket again while others are waiting.
        const bool exhausted = fds[1].revents && Accept() == AcceptResult::OutOfDescriptors;
        ReapFinishedSessions();
        // Logs only the first of a run of exhausted passes. Three in a row give one warning, and a
        // pass that is not exhausted arms it again.
        if (exhausted && !outOfDescriptors)
            CLog::GetInstance()->Log(kLogCategory, CLog::Warning, "No descriptor left for ",
                                     serviceName_, "; accepting pauses");
        outOfDescriptors = exhausted;
        if (exhausted)
        {
            // The pending client stays in the backlog; a session that ends
            // (or the shutdown) wakes this pause early.
            pollfd wake{wake_[0], POLLIN, 0};
            // The byte is not drained here, so the poll at the top of the loop returns at once and
            // handles it.
            poll(&wake, 1, static_cast<int>(limits_.acceptPause.count()));
        }
    }
}

Listener::AcceptResult Listener::Accept()
{
    const int client = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
    {
        // With these errors the client stays queued and poll would report it again immediately,
        // hence the pause in the caller. Other failures simply end this attempt.
        const bool exhausted =
            errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        return exhausted ? AcceptResult::OutOfDescriptors : AcceptResult::Done;
    }
    PeerCredentials peer;
    if (!ReadPeerCredentials(client, peer))
    {
        // No PeerConnection owns the descriptor yet, so it must be closed by hand.
        close(client);
        return AcceptResult::Done;
    }
    NoteActivity();
    StartSession(client, peer);
    return AcceptResult::Done;
}

// The caller holds sessionsLock_. A true result may have cost another user's connection its place.
bool Listener::HasRoomFor(uid_t uid)
{
    std::map<uid_t, size_t> perUser;
    size_t total = 0;
    for (const auto& session : sessions_)
    {
        // These are still listed until reaped, but their places already count as free.
        if (session.state->done || session.state->evicted)
            continue;
        ++total;
        ++perUser[session.peer->Peer().uid];
    }
    const size_t ofUser = perUser[uid];
    if (ofUser >= limits_.connectionsPerUser)
        return false;
    if (total < limits_.connectionsInTotal)
        return true;
    // Only from someone who holds more than the newcomer would then, so
    // that places never swing back and forth between two users.
    uid_t holder = uid;
    for (const auto& [user, count] : perUser)
    {
        if (count > perUser[holder])
            holder = user;
    }
    // With one connection for the newcomer and three for the holder, 3 > 2, so one is closed and
    // both end with two. With two for the holder, 2 <= 2 refuses. A newcomer who is the largest
    // holder is refused too.
    if (perUser[holder] <= ofUser + 1)
        return false;
    Session* oldest = nullptr;
    for (auto& session : sessions_)
    {
        const auto& state = *session.state;
        // A connection whose handler is running is passed over; if all of the holder's are busy,
        // the newcomer is refused.
        if (session.peer->Peer().uid != holder || state.done || state.evicted || state.busy)
            continue;
        if (!oldest || state.lastActive < oldest->state->lastActive)
            oldest = &session;
    }
    if (!oldest)
        return false;
    CLog::GetInstance()->Log(
        kLogCategory, CLog::Warning, "Closed the oldest idle connection of uid ", holder, " (pid ",
        oldest->peer->Peer().pid, ") to ", serviceName_, " to make room for uid ", uid);
    // The mark frees the place at once. Close then makes the session's recv return, and the thread
    // ends and is reaped in the usual way.
    oldest->state->evicted = true;
    oldest->peer->Close();
    return true;
}

void Listener::Refuse(PeerConnection& peer)
{
    CLog::GetInstance()->Log(kLogCategory, CLog::Warning, "Refused a connection to ", serviceName_,
                             " from uid ", peer.Peer().uid, ", pid ", peer.Peer().pid, " (",
                             peer.Peer().executable, "): too many connections");
    Frame frame;
    frame.dictionary.SetData("message", kTooManyConnectionsRefusal);
    std::string bytes;
    // Never waits: a refusal must not cost the accept loop any time.
    fcntl(peer.Socket(), F_SETFL, fcntl(peer.Socket(), F_GETFL) | O_NONBLOCK);
    // Best effort: with a zero timeout the first send that would block gives up, and the result is
    // ignored.
    if (FrameCodec::Encode(frame, bytes))
        WriteAll(peer.Socket(), bytes, 0);
}

void Listener::StartSession(int client, const PeerCredentials& peer)
{
    // Owns the descriptor from here on, so each early return below closes it.
    auto connection = std::make_shared<PeerConnection>(client, peer);
    bool room = false;
    {
        std::lock_guard<std::mutex> guard(sessionsLock_);
        // Only the accept thread adds sessions, so the place found here cannot be taken before the
        // push below. Refusing happens outside the lock.
        room = HasRoomFor(peer.uid);
    }
    if (!room)
    {
        Refuse(*connection);
        return;
    }
    Session session;
    session.peer = connection;
    session.state = std::make_shared<SessionState>();
    // Gives a client that has not yet sent a request an age that HasRoomFor can compare.
    session.state->lastActive = std::chrono::steady_clock::now().time_since_epoch().count();
    auto state = session.state;
    try
    {
        session.thread = std::thread(
            [this, connection, state]
            {
                Serve(*connection, *state);
                connection->Close();
                // Must come before the wake: the loop could otherwise drain the byte, find nothing
                // finished and sleep on.
                state->done = true;
                Wake(wake_[1]);
            });
    }
    catch (const std::system_error& error)
    {
        // The connection closes as it goes out of scope; the others are served on.
        CLog::GetInstance()->Log(kLogCategory, CLog::Error, "No thread for a connection to ",
                                 serviceName_, ": ", error.what());
        return;
    }
    std::lock_guard<std::mutex> guard(sessionsLock_);
    // The thread may already be done by now; the accept loop reaps right after accepting, so it is
    // still found.
    sessions_.push_back(std::move(session));
}

// The variable since marks the start of the current wait: the connection's start, a frame's first
// bytes, or the return from the last dispatch that completed a frame.
void Listener::Serve(PeerConnection& peer, SessionState& state)
{
    std::string inbound;
    char buffer[16384];
    auto since = std::chrono::steady_clock::now();
    bool keepServing = true;
    while (keepServing)
    {
        if (!WaitForBytes(peer, !inbound.empty(), since))
        {
            CLog::GetInstance()->Log(kLogCategory, CLog::Warning, "Closed the connection of pid ",
                                     peer.Peer().pid, ": no complete frame in time");
            return;
        }
        const ssize_t n = recv(peer.Socket(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        // Later pieces do not renew the time. With a frame timeout of 10 seconds, a frame begun at
        // second 5 must be complete by second 15, however steadily it trickles in.
        if (inbound.empty())
            since = std::chrono::steady_clock::now();
        inbound.append(buffer, static_cast<size_t>(n));
        // Restarted after the handlers return, so their running time is not charged to the client.
        if (DispatchFrames(peer, state, inbound, keepServing) > 0)
            since = std::chrono::steady_clock::now();
    }
}

bool Listener::WaitForBytes(PeerConnection& peer, bool frameBegun,
                            std::chrono::steady_clock::time_point since)
{
    const auto deadline = since + (frameBegun ? limits_.frameTimeout : limits_.idleTimeout);
    for (;;)
    {
        // Worked out anew on each turn, so that interrupting signals do not lengthen the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return false;
        pollfd ready{peer.Socket(), POLLIN, 0};
        const int result = poll(&ready, 1, static_cast<int>(left));
        // Errors and hang-ups also count as ready: the recv that follows reports them and ends the
        // session.
        if (result > 0 || (result < 0 && errno != EINTR))
            return true;
    }
}

// One read may bring several frames; they are handled in order on this thread. The count includes
// frames of ignored kinds, and frames ahead of a malformed one have already been handled.
size_t Listener::DispatchFrames(PeerConnection& peer, SessionState& state, std::string& inbound,
                                bool& keepServing)
{
    size_t handled = 0;
    for (;;)
    {
        Frame frame;
        const DecodeResult result = FrameCodec::Decode(inbound, frame);
        if (result == DecodeResult::Incomplete)
            return handled;
        if (result == DecodeResult::Malformed)
        {
            CLog::GetInstance()->Log(kLogCategory, CLog::Error, "Malformed frame from pid ",
                                     peer.Peer().pid, "; connection closed");
            keepServing = false;
            return handled;
        }
        ++handled;
        if (frame.kind != FrameKind::Message && frame.kind != FrameKind::Request)
            continue;
        CallHandler(
            peer, state,
            Message{std::move(frame.dictionary), frame.kind == FrameKind::Request, frame.replyId});
    }
}

void Listener::CallHandler(PeerConnection& peer, SessionState& state, const Message& message)
{
    // A connection's age is when its last request arrived, not when the
    // handler returned: the reply goes out before that, so a client that asks
    // on two connections in turn could otherwise see them stamped out of order.
    state.lastActive = std::chrono::steady_clock::now().time_since_epoch().count();
    state.busy = true;
    // Clears busy on every way out, so that a throwing handler does not shield its connection from
    // eviction for good.
    struct Finished
    {
        SessionState& state;
        ~Finished() { state.busy = false; }
    } finished{state};
    // An exception leaving the thread's function would terminate the process. After a failure the
    // connection is served on.
    try
    {
        handler_(peer, message);
    }
    catch (const std::exception& error)
    {
        CLog::GetInstance()->Log(kLogCategory, CLog::Error, "Handler of ", serviceName_,
                                 " failed: ", error.what());
    }
    catch (...)
    {
        CLog::GetInstance()->Log(kLogCategory, CLog::Error, "Handler of ", serviceName_, " failed");
    }
}

void Listener::ReapFinishedSessions()
{
    // Moved out under the lock and joined outside it. These threads have little left but their
    // wake, so the accept loop waits only briefly.
    std::list<Session> finished;
    {
        std::lock_guard<std::mutex> guard(sessionsLock_);
        for (auto it = sessions_.begin(); it != sessions_.end();)
        {
            if (it->state->done)
            {
                finished.push_back(std::move(*it));
                it = sessions_.erase(it);
            }
            else
                ++it;
        }
    }
    for (auto& session : finished)
        session.thread.join();
    // A session's end counts as activity: with a period of 30 seconds, a client reaped at second
    // 100 keeps the listener from being idle until second 130.
    if (!finished.empty())
        NoteActivity();
}

}  // namespace Korvane::Xpc
