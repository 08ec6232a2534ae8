#include "platform/XpcListener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "basictools/CLog.h"

namespace Korvane::Xpc
{

namespace
{
constexpr int kWriteTimeoutMs = 10000;
const char* const kLogCategory = "install";
}  // namespace

PeerConnection::PeerConnection(int socket, PeerCredentials peer)
    : socket_(socket), peer_(std::move(peer))
{
}

PeerConnection::~PeerConnection()
{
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
    shutdown(socket_, SHUT_RDWR);
}

bool PeerConnection::Write(const Frame& frame)
{
    std::string bytes;
    if (!FrameCodec::Encode(frame, bytes))
        return false;
    std::lock_guard<std::mutex> guard(writeLock_);
    return WriteAll(socket_, bytes, kWriteTimeoutMs);
}

Listener::Listener(std::string serviceName, bool privileged, MessageHandler handler)
    : serviceName_(std::move(serviceName)), privileged_(privileged), handler_(std::move(handler))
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
    socket_ = ListenOnService(serviceName_, privileged_, error);
    if (socket_ < 0)
        return false;
    acceptThread_ = std::thread(&Listener::AcceptLoop, this);
    return true;
}

void Listener::Shutdown()
{
    {
        std::lock_guard<std::mutex> guard(sessionsLock_);
        if (shutDown_ || socket_ < 0)
            return;
        shutDown_ = true;
    }
    Wake(wake_[1]);
    acceptThread_.join();
    std::list<Session> sessions;
    {
        std::lock_guard<std::mutex> guard(sessionsLock_);
        sessions.swap(sessions_);
    }
    for (auto& session : sessions)
    {
        session.peer->SendTerminationImminent();
        session.peer->Close();
    }
    for (auto& session : sessions)
        session.thread.join();
    close(socket_);
    close(wake_[0]);
    close(wake_[1]);
    const std::string path = ServiceSocketPath(serviceName_, privileged_);
    if (!path.empty())
        unlink(path.c_str());
}

void Listener::AcceptLoop()
{
    for (;;)
    {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {socket_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents)
            return;
        if (fds[1].revents)
            Accept();
        ReapFinishedSessions();
    }
}

void Listener::Accept()
{
    const int client = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return;
    PeerCredentials peer;
    if (!ReadPeerCredentials(client, peer))
    {
        close(client);
        return;
    }
    Session session;
    session.peer = std::make_shared<PeerConnection>(client, peer);
    session.done = std::make_shared<std::atomic<bool>>(false);
    auto peerConnection = session.peer;
    auto done = session.done;
    session.thread = std::thread(
        [this, peerConnection, done]
        {
            Serve(*peerConnection);
            peerConnection->Close();
            done->store(true);
        });
    std::lock_guard<std::mutex> guard(sessionsLock_);
    sessions_.push_back(std::move(session));
}

void Listener::Serve(PeerConnection& peer)
{
    std::string inbound;
    char buffer[16384];
    for (;;)
    {
        const ssize_t n = recv(peer.Socket(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        inbound.append(buffer, static_cast<size_t>(n));
        for (;;)
        {
            Frame frame;
            const DecodeResult result = FrameCodec::Decode(inbound, frame);
            if (result == DecodeResult::Incomplete)
                break;
            if (result == DecodeResult::Malformed)
            {
                CLog::GetInstance()->Log(kLogCategory, CLog::Error, "Malformed frame from pid ",
                                         peer.Peer().pid, "; connection closed");
                return;
            }
            if (frame.kind != FrameKind::Message && frame.kind != FrameKind::Request)
                continue;
            Message message{std::move(frame.dictionary), frame.kind == FrameKind::Request,
                            frame.replyId};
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
                CLog::GetInstance()->Log(kLogCategory, CLog::Error, "Handler of ", serviceName_,
                                         " failed");
            }
        }
    }
}

void Listener::ReapFinishedSessions()
{
    std::list<Session> finished;
    {
        std::lock_guard<std::mutex> guard(sessionsLock_);
        for (auto it = sessions_.begin(); it != sessions_.end();)
        {
            if (it->done->load())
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
}

}  // namespace Korvane::Xpc
