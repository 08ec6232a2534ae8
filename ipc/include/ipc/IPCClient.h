// The message client the updater uses: owns one concrete client (XPC or
// socket) made from its arguments and passes every operation on to it; with
// connectFirst it connects through the concrete client first and stops on a
// connection failure. One caller thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "ipc/IMessageClient.h"

namespace Korvane::IPC
{

class IPCClient : public IMessageClient
{
public:
    static constexpr int XpcTransport = 0;
    static constexpr int SocketTransport = 1;

    // privileged applies to the XPC transport only.
    IPCClient(const std::string& sourceName, const std::string& serverName, int transport,
              NotificationHandler notificationHandler, uint32_t timeoutMs, bool privileged,
              bool connectNow);
    ~IPCClient() override;

    // Renames the source of the messages sent, not only of this wrapper.
    void SetSourceName(const std::string& name) override;
    IPCErrorCode Send(const std::string& message, bool connectFirst) override;
    IPCErrorCode SendWithReply(const std::string& message, bool connectFirst) override;
    IPCErrorCode WaitForReply(std::string& reply) override;
    ConnectResult Connect() override;
    IPCErrorCode Reconnect() override;

private:
    std::unique_ptr<IMessageClient> client_;
};

}  // namespace Korvane::IPC
