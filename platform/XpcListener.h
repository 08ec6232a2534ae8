// The listening side of the mini-XPC: serves a named service on its socket,
// one thread per connected client, so that a slow request of one client never
// delays another's. The message handler runs on the client's thread with the
// peer's credentials (pid, uid, executable) taken when it connected; nothing
// it throws escapes. Shutdown (any thread but a handler) tells every client
// that termination is imminent, closes the connections and joins the threads,
// after each running handler has returned.
#pragma once

#include <atomic>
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

class Listener
{
public:
    Listener(std::string serviceName, bool privileged, MessageHandler handler);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds the service's socket and starts accepting; false with the reason.
    bool Start(std::string& error);
    void Shutdown();

private:
    struct Session
    {
        std::shared_ptr<PeerConnection> peer;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void AcceptLoop();
    void Accept();
    void Serve(PeerConnection& peer);
    void ReapFinishedSessions();

    const std::string serviceName_;
    const bool privileged_;
    const MessageHandler handler_;
    int socket_ = -1;
    int wake_[2] = {-1, -1};
    std::thread acceptThread_;
    std::mutex sessionsLock_;
    std::list<Session> sessions_;
    bool shutDown_ = false;
};

}  // namespace Korvane::Xpc
