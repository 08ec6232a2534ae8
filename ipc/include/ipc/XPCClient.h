// The message client over XPC (the mini-XPC on this platform): requests are
// dictionaries {"source": string, "message": data} sent to the service
// "com.Korvane." + serverName. Replies and connection events arrive on the
// connection's dispatch thread, which touches only the connected flag and the
// pending reply; the caller blocks only in WaitForReply and while
// disconnecting. One caller thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>

#include "ipc/IMessageClient.h"
#include "platform/XpcConnection.h"

namespace Korvane::IPC
{

class XPCClient : public IMessageClient
{
public:
    // timeoutMs limits WaitForReply; 0 waits without limit.
    XPCClient(const std::string& sourceName, const std::string& serverName,
              NotificationHandler notificationHandler, uint32_t timeoutMs, bool privileged,
              bool connectNow);
    ~XPCClient() override;

    IPCErrorCode Send(const std::string& message, bool connectFirst) override;
    IPCErrorCode SendWithReply(const std::string& message, bool connectFirst) override;
    IPCErrorCode WaitForReply(std::string& reply) override;
    ConnectResult Connect() override;
    IPCErrorCode Reconnect() override;

private:
    // Refuses a second request while a reply is outstanding and connects
    // when asked; success when a connection exists to send on.
    IPCErrorCode ReadyToSend(bool connectFirst);
    // One request's reply: fulfilled once by its reply handler.
    struct PendingReply
    {
        std::promise<IPCErrorCode> promise;
        std::string text;
    };

    void Disconnect();
    void OnEvent(Xpc::Connection& connection, const Xpc::Event& event);
    static void OnReply(PendingReply& pending, const Xpc::Event& event);
    Xpc::Dictionary RequestFor(const std::string& message) const;

    std::unique_ptr<Xpc::Connection> connection_;
    std::atomic<bool> connected_{false};
    std::shared_ptr<PendingReply> pending_;
    std::optional<std::future<IPCErrorCode>> pendingResult_;
    const uint32_t timeoutMs_;
    const bool privileged_;
    const NotificationHandler notificationHandler_;
};

}  // namespace Korvane::IPC
