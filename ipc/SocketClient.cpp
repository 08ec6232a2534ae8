/*
 * Carries text requests over a local stream socket, split between the caller's thread and one I/O
 * thread. The caller connects, fills the shared request fields, raises requestWaiting_ and writes
 * a byte to the wake-up pipe; the I/O thread writes the frame, reads the reply if one is wanted
 * and fulfils promise_, on which the caller waits. closeLock_ is held through a whole pass of the
 * I/O loop, so Connect and Reconnect swap the socket between passes. A successful SendWithReply
 * must be followed by WaitForReply before another request is accepted.
 */
#include "ipc/SocketClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "basictools/CLog.h"

namespace Korvane::IPC
{

namespace
{
const char* const kLogCategory = "install";
// Longest single poll while a request or a begun frame is in progress, so that a stop or an
// expired deadline is noticed within about 50 ms.
constexpr int kStepMs = 50;
// With the terminating null a path takes at most 104 bytes of sun_path.
constexpr size_t kMaxSocketPath = 103;
const std::string kSocketPrefix = "/tmp/Korvane.";
using Clock = std::chrono::steady_clock;

// Remaining milliseconds to a deadline; -1 without one.
int Remaining(const std::optional<Clock::time_point>& deadline)
{
    if (!deadline)
        return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // A passed deadline gives 0, not a negative number, which poll would take as no limit.
    // Fractions are cut off, so 0.9 ms left already counts as expired.
    return left > 0 ? static_cast<int>(left) : 0;
}

// The socket lies in the shared temporary folder, where any user may have
// bound the name first: only a listener of root or of this user hears a
// request, and the check comes before anything is written.
bool ListenerIsTrusted(int fd, const std::string& path)
{
    ucred listener{};
    socklen_t size = sizeof listener;
    // The kernel supplies these credentials, so the listener cannot choose them. If they cannot be
    // read, the listener is refused.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &listener, &size) != 0)
        return false;
    // For a client with effective uid 1000, listeners of uid 0 and 1000 are accepted and one of
    // uid 1001 is refused.
    if (listener.uid == 0 || listener.uid == geteuid())
        return true;
    CLog::GetInstance()->Log(kLogCategory, CLog::Warning, "Refused the listener on ", path,
                             ": it runs as uid ", listener.uid);
    return false;
}

// The buffer must hold at least four bytes; callers check that first. The copy avoids an unaligned
// read.
uint32_t FrameLength(const std::string& buffer)
{
    uint32_t length = 0;
    std::memcpy(&length, buffer.data(), sizeof length);
    return length;
}
}  // namespace

SocketClient::SocketClient(const std::string& sourceName, const std::string& serverName,
                           NotificationHandler notificationHandler, uint32_t timeoutMs,
                           bool connectNow)
    : IMessageClient(sourceName, serverName),
      timeoutMs_(timeoutMs),
      notificationHandler_(std::move(notificationHandler))
{
    // Both ends are non-blocking: a wake-up must not stall the caller when the pipe is full, and
    // the loop that drains it has to end when it is empty.
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
    // Started in the body, once all members exist: the mutexes and inbound_ are declared after
    // ioThread_, so a start from the initializer list could use them before they are constructed.
    ioThread_ = std::thread(&SocketClient::IoLoop, this);
    // The result is dropped here; after a failed connect, a request sent without connectFirst ends
    // with NoConnection.
    if (connectNow)
        Connect();
}

SocketClient::~SocketClient()
{
    // Set before the wake-up byte, so that the woken loop already sees it.
    stop_ = true;
    const char byte = 1;
    (void)!write(wake_[1], &byte, 1);
    // The join comes before the descriptors are closed, because the thread still polls them.
    // Afterwards nothing else uses the socket, so CloseSocket needs no lock.
    ioThread_.join();
    CloseSocket();
    close(wake_[0]);
    close(wake_[1]);
}

std::string SocketClient::SocketPath(const std::string& serverName)
{
    // The prefix takes 13 bytes, which leaves at most 90 for the server name; anything beyond is
    // cut off.
    return (kSocketPrefix + serverName).substr(0, kMaxSocketPath);
}

ConnectResult SocketClient::Connect()
{
    std::lock_guard<std::mutex> guard(connectLock_);
    // A live socket is kept and reported as not reconnected; a peer that has hung up leads to a
    // new one.
    if (socket_ >= 0 && IsAlive())
        return {NoIPCError, false};
    {
        // Waits until the I/O thread has finished its pass, so a request being served is not cut
        // off in the middle.
        std::lock_guard<std::mutex> closeGuard(closeLock_);
        CloseSocket();
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {IPCErrorCode::NoConnection, false};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = SocketPath(serverName);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        !ListenerIsTrusted(fd, path))
    {
        close(fd);
        return {IPCErrorCode::NoConnection, false};
    }
    // Switched to non-blocking only after connect, which therefore returns with a final result
    // instead of EINPROGRESS.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    {
        std::lock_guard<std::mutex> closeGuard(closeLock_);
        socket_ = fd;
    }
    // The I/O thread may be polling the pipe alone; this makes it look again and include the new
    // socket.
    const char byte = 1;
    (void)!write(wake_[1], &byte, 1);
    return {NoIPCError, true};
}

IPCErrorCode SocketClient::Reconnect()
{
    {
        // Both locks are released at the end of this block, since Connect takes them itself and
        // they are not recursive.
        std::lock_guard<std::mutex> guard(connectLock_);
        std::lock_guard<std::mutex> closeGuard(closeLock_);
        CloseSocket();
    }
    return Connect().error;
}

IPCErrorCode SocketClient::Send(const std::string& message, bool connectFirst)
{
    const IPCErrorCode submitted = Submit(message, false, connectFirst);
    if (submitted)
        return submitted;
    // Without a reply wanted, the future is fulfilled once the frame has been handed to the
    // socket, so success does not mean that the server has read it.
    const IPCErrorCode result = future_->get();
    future_.reset();
    return result;
}

IPCErrorCode SocketClient::SendWithReply(const std::string& message, bool connectFirst)
{
    return Submit(message, true, connectFirst);
}

IPCErrorCode SocketClient::WaitForReply(std::string& reply)
{
    if (!future_)
        return IPCErrorCode::NoRequest;
    // Blocks without a limit of its own; the time limits applied by the I/O thread end the wait.
    // On failure the caller's reply string is left unchanged.
    const IPCErrorCode result = future_->get();
    future_.reset();
    if (!result)
        reply = replyText_;
    return result;
}

IPCErrorCode SocketClient::Submit(const std::string& message, bool wantsReply, bool connectFirst)
{
    // A future still held means an earlier reply was not collected, even if it has arrived
    // meanwhile.
    if (future_ || requestWaiting_)
        return IPCErrorCode::ReplyOutstanding;
    if (connectFirst)
    {
        // Connecting comes before any request state is set, so a failure here leaves nothing to
        // collect.
        const ConnectResult connected = Connect();
        if (connected.error)
            return connected.error;
    }
    requestSource_ = sourceName;
    requestMessage_ = message;
    requestWantsReply_ = wantsReply;
    replyText_.clear();
    promise_ = std::promise<IPCErrorCode>();
    future_ = promise_.get_future();
    // Raised last: it publishes the fields and the new promise to the I/O thread, which reads them
    // as soon as it sees the flag.
    requestWaiting_ = true;
    const char byte = 1;
    (void)!write(wake_[1], &byte, 1);
    return NoIPCError;
}

void SocketClient::IoLoop()
{
    while (!Stopping())
    {
        {
            std::lock_guard<std::mutex> guard(closeLock_);
            // Without a socket a request can never be written: it fails at
            // once instead of leaving its caller waiting.
            if (requestWaiting_ && socket_ < 0)
                Finish(IPCErrorCode::NoConnection);
            if (requestWaiting_)
                ServeRequest();
            // Tested again because serving the request may have closed the socket.
            if (socket_ >= 0)
                DeliverNotifications();
        }
        WaitForActivity();
    }
    // A request caught by the stop still gets a result, so its future does not stay unfulfilled.
    if (requestWaiting_)
        Finish(IPCErrorCode::ReplyOutstanding);
}

void SocketClient::WaitForActivity()
{
    // Without a socket the wait is at most 10 ms; with one it has no limit and relies on input or
    // a wake-up byte.
    if (socket_ < 0)
    {
        pollfd wake{wake_[0], POLLIN, 0};
        poll(&wake, 1, 10);
    }
    else
    {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {socket_, POLLIN, 0}};
        poll(fds, 2, -1);
    }
    char buffer[64];
    // Bytes left in the pipe would make the next poll return at once. Several wake-ups may merge
    // into one, since the loop goes by the flags and not by the number of bytes.
    while (read(wake_[0], buffer, sizeof buffer) > 0)
    {
    }
}

void SocketClient::ServeRequest()
{
    const bool wantsReply = requestWantsReply_;
    const std::string frame = EncodeRequestFrame(requestSource_, requestMessage_, wantsReply);
    const IPCErrorCode written = WriteFrame(frame);
    // A failed write ends the request even if a reply was wanted, as none can be expected.
    if (written || !wantsReply)
    {
        Finish(written);
        return;
    }
    Finish(ReadReply());
}

IPCErrorCode SocketClient::WriteFrame(const std::string& frame)
{
    // One deadline covers the whole frame; partial progress does not extend it. It is checked when
    // the socket takes no more bytes.
    std::optional<Clock::time_point> deadline;
    if (timeoutMs_ != 0)
        deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    size_t written = 0;
    while (written < frame.size())
    {
        // MSG_NOSIGNAL turns a write to a closed peer into an error code instead of a SIGPIPE that
        // could end the process.
        const ssize_t n = send(socket_, frame.data() + written, frame.size() - written,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        {
            CloseSocket();
            return IPCErrorCode::NoConnection;
        }
        if (Stopping())
            return IPCErrorCode::ReplyOutstanding;
        if (deadline && Remaining(deadline) == 0)
        {
            // Part of the frame may already be sent, so the stream cannot be reused for another
            // one.
            CloseSocket();
            return IPCErrorCode::TimedOut;
        }
        pollfd ready{socket_, POLLOUT, 0};
        poll(&ready, 1, kStepMs);
    }
    return NoIPCError;
}

// A reply that does not come in time closes the socket, so that it can never
// be taken for the reply to a later request.
IPCErrorCode SocketClient::ReadReply()
{
    std::optional<Clock::time_point> deadline;
    if (timeoutMs_ != 0)
        deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    for (;;)
    {
        ServerFrame frame;
        IPCErrorCode error;
        const ReadResult result = ReadFrame(frame, error);
        if (result == ReadResult::Failed)
            return error;
        // Frames carry no request number: the first one that is not a notification is taken as the
        // reply.
        if (result == ReadResult::Frame && !frame.notification)
        {
            replyText_ = frame.text;
            return NoIPCError;
        }
        if (result == ReadResult::Frame)
        {
            // The handler runs on this thread with closeLock_ held, so it must not wait for a
            // request on this client.
            Notify(frame.text);
            continue;
        }
        if (Stopping())
            return IPCErrorCode::ReplyOutstanding;
        if (deadline && Remaining(deadline) == 0)
        {
            CloseSocket();
            return IPCErrorCode::TimedOut;
        }
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // With 20 ms left the poll lasts 20 ms rather than the full 50, so the deadline is not
        // overrun by a step.
        poll(fds, 2, deadline ? std::min(Remaining(deadline), kStepMs) : kStepMs);
    }
}

// One frame from the buffered input, receiving what has arrived first. A
// frame that has begun must be complete within the time limit.
SocketClient::ReadResult SocketClient::ReadFrame(ServerFrame& frame, IPCErrorCode& error)
{
    if (!Receive(error))
        return ReadResult::Failed;
    const size_t lengthBytes = sizeof(uint32_t);
    // Fewer than four bytes stay buffered for a later call.
    if (inbound_.size() < lengthBytes)
        return ReadResult::NoFrame;
    const uint32_t length = FrameLength(inbound_);
    // A length of exactly 16777216 still passes. Above it the socket is closed, because the body
    // is not read and the next frame's start would be lost.
    if (length > kMaxSocketFrameBytes)
    {
        CloseSocket();
        error = IPCErrorCode::MalformedFrame;
        return ReadResult::Failed;
    }
    std::optional<Clock::time_point> deadline;
    if (timeoutMs_ != 0)
        deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    while (inbound_.size() < lengthBytes + length)
    {
        if (Stopping())
        {
            error = IPCErrorCode::ReplyOutstanding;
            return ReadResult::Failed;
        }
        if (deadline && Remaining(deadline) == 0)
        {
            CloseSocket();
            error = IPCErrorCode::TimedOut;
            return ReadResult::Failed;
        }
        pollfd ready{socket_, POLLIN, 0};
        poll(&ready, 1, deadline ? std::min(Remaining(deadline), kStepMs) : kStepMs);
        if (!Receive(error))
            return ReadResult::Failed;
    }
    const std::string body = inbound_.substr(lengthBytes, length);
    // Removed before parsing, so that a malformed body is skipped and the next frame starts at the
    // right byte. A body of 20 bytes takes 24 out of the buffer.
    inbound_.erase(0, lengthBytes + length);
    if (!ParseServerFrame(body, frame))
    {
        error = IPCErrorCode::MalformedFrame;
        return ReadResult::Failed;
    }
    return ReadResult::Frame;
}

// Empties the socket into inbound_ until nothing more is waiting. True means the connection is
// open or a complete frame is still buffered; false means the socket has been closed and error is
// set.
bool SocketClient::Receive(IPCErrorCode& error)
{
    char buffer[1024];
    for (;;)
    {
        const ssize_t n = recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
        {
            inbound_.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // Frames complete before the peer closed are still read.
        if (inbound_.size() >= sizeof(uint32_t) &&
            inbound_.size() >= sizeof(uint32_t) + FrameLength(inbound_))
            return true;
        CloseSocket();
        error = IPCErrorCode::NoConnection;
        return false;
    }
}

void SocketClient::DeliverNotifications()
{
    for (;;)
    {
        ServerFrame frame;
        IPCErrorCode error;
        const ReadResult result = ReadFrame(frame, error);
        // Failures that closed the socket end here too, including an excessive frame length, so
        // the warning below concerns bodies that did not parse.
        if (result == ReadResult::NoFrame || socket_ < 0)
            return;
        if (result == ReadResult::Failed)
        {
            if (error.code != IPCErrorCode::MalformedFrame)
                return;
            CLog::GetInstance()->Log(kLogCategory, CLog::Warning, "Socket ", serverName,
                                     ": malformed frame dropped");
            continue;
        }
        // A reply that arrives while no request is being served is dropped.
        if (frame.notification)
            Notify(frame.text);
    }
}

void SocketClient::Notify(const std::string& text)
{
    if (!notificationHandler_)
        return;
    // An exception leaving the I/O thread's function would terminate the process.
    try
    {
        notificationHandler_(text);
    }
    catch (const std::exception& error)
    {
        CLog::GetInstance()->Log(kLogCategory, CLog::Error,
                                 "Notification handler failed: ", error.what());
    }
    catch (...)
    {
        CLog::GetInstance()->Log(kLogCategory, CLog::Error, "Notification handler failed");
    }
}

void SocketClient::Finish(IPCErrorCode result)
{
    // Lowered before the promise is fulfilled; otherwise the awakened caller could submit its next
    // request and be told that one is still outstanding.
    requestWaiting_ = false;
    promise_.set_value(result);
}

bool SocketClient::IsAlive() const
{
    char byte;
    // Peeking leaves the byte for the I/O thread. A result of 0 means the peer has closed; no data
    // yet counts as alive.
    const ssize_t n = recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// Callers hold closeLock_, so the I/O thread never uses a closed descriptor.
void SocketClient::CloseSocket()
{
    closing_ = true;
    // The exchange makes a repeated call harmless: the second one finds -1 and closes nothing.
    const int fd = socket_.exchange(-1);
    if (fd >= 0)
        close(fd);
    // A partial frame from the old connection would otherwise be read as the start of the new
    // one's first frame.
    inbound_.clear();
    closing_ = false;
}

}  // namespace Korvane::IPC
