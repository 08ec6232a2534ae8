/*
 * Runs one connection to a local service on a thread of its own. Callers queue commands under
 * lock_ and wake that thread through a pipe; the thread alone connects, writes, reads and calls
 * the handlers. Commands posted before Resume wait in the queue. Replies find their handlers by id
 * in outstanding_. Losing the peer fails the outstanding requests but lets the next send connect
 * again, while a cancel is final.
 */
#include "platform/XpcConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "basictools/CLog.h"
#include "platform/HelperBless.h"
#include "platform/SystemPaths.h"
#include "platform/XpcSocket.h"

namespace Korvane::Xpc
{

namespace
{
constexpr int kWriteTimeoutMs = 10000;
const char* const kLogCategory = "install";
}  // namespace

Connection::Connection(std::string serviceName, bool privileged)
    : serviceName_(std::move(serviceName)), privileged_(privileged)
{
    if (!MakeWakePipe(wake_))
        wake_[0] = wake_[1] = -1;
}

Connection::~Connection()
{
    // The thread is started even if nobody resumed the connection, so that queued commands and the
    // final ConnectionInvalid event are still handled.
    Resume();
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The cancel goes behind sends already queued, and stopping_ is set under the same lock,
        // so the thread sees both together.
        commands_.push_back(Command{true, {}, {}});
        stopping_ = true;
    }
    Wake(wake_[1]);
    if (thread_.joinable())
        thread_.join();
    // The thread polls the pipe until it ends, so the pipe is closed only after the join.
    close(wake_[0]);
    close(wake_[1]);
}

void Connection::SetEventHandler(Handler handler)
{
    // Stored without the lock, so it must be set before Resume starts the thread that reads it.
    eventHandler_ = std::move(handler);
}

void Connection::Resume()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!thread_.joinable())
        thread_ = std::thread(&Connection::Run, this);
}

void Connection::Send(const Dictionary& message)
{
    Post(Command{false, message, {}});
}

void Connection::SendWithReply(const Dictionary& message, Handler replyHandler)
{
    Post(Command{false, message, std::move(replyHandler)});
}

void Connection::Cancel()
{
    Post(Command{true, {}, {}});
}

void Connection::Post(Command command)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        commands_.push_back(std::move(command));
    }
    // The command is queued before the wake; the other way round, the thread could wake, find
    // nothing and sleep again.
    Wake(wake_[1]);
}

void Connection::Run()
{
    for (;;)
    {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {socket_, POLLIN, 0}};
        // With no socket only the pipe is polled. An interrupted poll is no failure, and the pass
        // simply goes on.
        if (poll(fds, socket_ >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
            break;
        // Drained before the queue is taken: a command posted in between leaves a new byte, and
        // the next poll returns at once.
        DrainWakePipe(wake_[0]);
        if (socket_ >= 0 && fds[1].revents)
            ReadAvailable();
        std::deque<Command> commands;
        const bool stopping = TakeCommands(commands);
        for (auto& command : commands)
        {
            if (command.cancel)
                HandleCancel();
            else
                HandleSend(command);
        }
        if (stopping)
            break;
    }
    // Leaving the loop after a poll failure must also fail the outstanding requests; after an
    // earlier cancel this does nothing.
    HandleCancel();
}

bool Connection::TakeCommands(std::deque<Command>& commands)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Swapping keeps the lock short and frees it before handlers run, so a handler may itself call
    // Send.
    commands.swap(commands_);
    return stopping_;
}

void Connection::HandleSend(Command& command)
{
    if (cancelled_)
    {
        Deliver(command.replyHandler, ErrorEvent(Error::ConnectionInvalid));
        return;
    }
    // The socket is opened by the first send, and again by the next one after the peer was lost.
    if (socket_ < 0 && !EnsureSocket())
    {
        Deliver(command.replyHandler, ErrorEvent(Error::ConnectionInvalid));
        HandleCancel();
        return;
    }
    Frame frame;
    frame.kind = command.replyHandler ? FrameKind::Request : FrameKind::Message;
    frame.replyId = command.replyHandler ? nextReplyId_++ : 0;
    frame.dictionary = std::move(command.message);
    std::string bytes;
    if (!FrameCodec::Encode(frame, bytes))
    {
        CLog::GetInstance()->Log(kLogCategory, CLog::Error, "Message to ", serviceName_,
                                 " refused: larger than ", kMaxFrameBytes, " bytes");
        Deliver(command.replyHandler, ErrorEvent(Error::MessageRejected));
        return;
    }
    // Registered before the write, so that PeerGone finds the handler and reports the interruption
    // if the write fails.
    if (command.replyHandler)
        outstanding_[frame.replyId] = std::move(command.replyHandler);
    if (!WriteAll(socket_, bytes, kWriteTimeoutMs))
        PeerGone();
}

void Connection::HandleCancel()
{
    if (cancelled_)
        return;
    cancelled_ = true;
    CloseSocket();
    auto outstanding = std::move(outstanding_);
    // A moved-from map has no specified content, so it is cleared explicitly.
    outstanding_.clear();
    for (auto& entry : outstanding)
        Deliver(entry.second, ErrorEvent(Error::ConnectionInvalid));
    Deliver(eventHandler_, ErrorEvent(Error::ConnectionInvalid));
}

bool Connection::EnsureSocket()
{
    int socket = ConnectToService(serviceName_, privileged_);
    // What the service manager does on demand, where none runs.
    if (socket < 0 && privileged_ && serviceName_ == Platform::kHelperLabel &&
        Platform::StartInstalledHelperOnDemand())
        socket = ConnectToService(serviceName_, privileged_);
    if (socket < 0)
        return false;
    // The listener's uid is checked before socket_ is set, so no message goes to a privileged
    // service under the wrong user.
    if (privileged_ && !ListenerIsTrusted(socket))
    {
        close(socket);
        return false;
    }
    socket_ = socket;
    return true;
}

bool Connection::ListenerIsTrusted(int socket) const
{
    PeerCredentials listener;
    // Credentials that cannot be read count as a refusal.
    if (ReadPeerCredentials(socket, listener) && listener.uid == Platform::PrivilegedListenerUid())
        return true;
    CLog::GetInstance()->Log(kLogCategory, CLog::Error, "Refused privileged service ", serviceName_,
                             ": its listener does not run as uid ",
                             Platform::PrivilegedListenerUid());
    return false;
}

void Connection::ReadAvailable()
{
    char buffer[16384];
    bool peerGone = false;
    for (;;)
    {
        const ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
        if (n > 0)
        {
            inbound_.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 means that the peer closed; an error counts as a loss too, unless it only
        // says that no more data is waiting.
        peerGone = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        break;
    }
    // Frames that arrived before the peer closed are still delivered first.
    for (;;)
    {
        Frame frame;
        const DecodeResult result = FrameCodec::Decode(inbound_, frame);
        if (result == DecodeResult::Incomplete)
            break;
        if (result == DecodeResult::Malformed)
        {
            CLog::GetInstance()->Log(kLogCategory, CLog::Error, "Malformed frame from ",
                                     serviceName_, "; connection closed");
            // After a malformed frame the start of the next one is unknown, so the stream cannot
            // be resumed.
            peerGone = true;
            break;
        }
        Dispatch(frame);
    }
    if (peerGone)
        PeerGone();
}

void Connection::Dispatch(Frame& frame)
{
    if (frame.kind == FrameKind::TerminationImminent)
    {
        Deliver(eventHandler_, ErrorEvent(Error::TerminationImminent));
        return;
    }
    Event event;
    event.dictionary = std::move(frame.dictionary);
    if (frame.kind != FrameKind::Reply)
    {
        Deliver(eventHandler_, event);
        return;
    }
    const auto found = outstanding_.find(frame.replyId);
    // A reply whose id is not outstanding is dropped without an event.
    if (found == outstanding_.end())
        return;
    Handler handler = std::move(found->second);
    // Removed before the call, so a second reply with the same id finds no handler.
    outstanding_.erase(found);
    Deliver(handler, event);
}

void Connection::PeerGone()
{
    CloseSocket();
    auto outstanding = std::move(outstanding_);
    outstanding_.clear();
    // Requests hear of the loss before the event handler does; cancelled_ stays unset.
    for (auto& entry : outstanding)
        Deliver(entry.second, ErrorEvent(Error::ConnectionInterrupted));
    Deliver(eventHandler_, ErrorEvent(Error::ConnectionInterrupted));
}

void Connection::CloseSocket()
{
    if (socket_ >= 0)
        close(socket_);
    socket_ = -1;
    // The rest of a partial frame would otherwise be read as the start of the next connection's
    // data.
    inbound_.clear();
}

void Connection::Deliver(const Handler& handler, const Event& event)
{
    if (!handler)
        return;
    // An exception that left the thread's function would end the process, so handlers' exceptions
    // stop here and are logged.
    try
    {
        handler(event);
    }
    catch (const std::exception& error)
    {
        CLog::GetInstance()->Log(kLogCategory, CLog::Error, "XPC handler failed: ", error.what());
    }
    catch (...)
    {
        CLog::GetInstance()->Log(kLogCategory, CLog::Error, "XPC handler failed");
    }
}

Event Connection::ErrorEvent(Error error)
{
    Event event;
    event.error = error;
    return event;
}

}  // namespace Korvane::Xpc
