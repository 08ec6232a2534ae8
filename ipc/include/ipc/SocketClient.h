// The message client over a local stream socket "/tmp/Korvane." + serverName
// (cut to 103 bytes), heard only when its listener runs as root or as this
// user. The caller's thread never touches the socket except to connect: requests are handed to the
// client's I/O thread through the request fields, a flag and a wake-up pipe, and results come back
// through a promise. The I/O thread writes the request, reads until its reply (passing
// notifications to the handler on the way), and otherwise waits on the socket
// and the pipe, delivering notifications. timeoutMs bounds each write and
// each wait for a reply or for the rest of a frame (0: no limit); running out
// of it closes the socket with code 3. One caller thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "ipc/IMessageClient.h"
#include "ipc/SocketFrame.h"

namespace Korvane::IPC
{

class SocketClient : public IMessageClient
{
public:
    SocketClient(const std::string& sourceName, const std::string& serverName,
                 NotificationHandler notificationHandler, uint32_t timeoutMs, bool connectNow);
    ~SocketClient() override;

    IPCErrorCode Send(const std::string& message, bool connectFirst) override;
    IPCErrorCode SendWithReply(const std::string& message, bool connectFirst) override;
    IPCErrorCode WaitForReply(std::string& reply) override;
    ConnectResult Connect() override;
    IPCErrorCode Reconnect() override;

    static std::string SocketPath(const std::string& serverName);

private:
    enum class ReadResult
    {
        Frame,
        NoFrame,
        Failed,
    };

    IPCErrorCode Submit(const std::string& message, bool wantsReply, bool connectFirst);
    void IoLoop();
    void ServeRequest();
    IPCErrorCode WriteFrame(const std::string& frame);
    IPCErrorCode ReadReply();
    ReadResult ReadFrame(ServerFrame& frame, IPCErrorCode& error);
    bool Receive(IPCErrorCode& error);
    void DeliverNotifications();
    void Notify(const std::string& text);
    void Finish(IPCErrorCode result);
    void WaitForActivity();
    bool IsAlive() const;
    void CloseSocket();
    bool Stopping() const { return stop_.load(); }

    std::atomic<int> socket_{-1};
    int wake_[2] = {-1, -1};
    const uint32_t timeoutMs_;
    const NotificationHandler notificationHandler_;
    std::string requestSource_;
    std::string requestMessage_;
    bool requestWantsReply_ = false;
    std::atomic<bool> requestWaiting_{false};
    std::string replyText_;
    std::atomic<bool> stop_{false};
    std::promise<IPCErrorCode> promise_;
    std::optional<std::future<IPCErrorCode>> future_;
    std::thread ioThread_;
    std::mutex connectLock_;
    std::mutex closeLock_;
    std::atomic<bool> closing_{false};
    std::string inbound_;  // I/O thread only
};

}  // namespace Korvane::IPC
