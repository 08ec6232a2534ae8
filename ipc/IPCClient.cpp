/*
 * Forwards each messaging call to one socket or XPC client, chosen at construction and kept in
 * client_. Send and SendWithReply can connect first and then return a connection error without
 * sending. A reply is collected by calling WaitForReply after SendWithReply.
 */
#include "ipc/IPCClient.h"

#include "ipc/SocketClient.h"
#include "ipc/XPCClient.h"

namespace Korvane::IPC
{

IPCClient::IPCClient(const std::string& sourceName, const std::string& serverName, int transport,
                     NotificationHandler notificationHandler, uint32_t timeoutMs, bool privileged,
                     bool connectNow)
    : IMessageClient(sourceName, serverName)
{
    // Any value other than SocketTransport selects XPC, and only that client is given the
    // privileged flag.
    if (transport == SocketTransport)
        client_ = std::make_unique<SocketClient>(
            sourceName, serverName, std::move(notificationHandler), timeoutMs, connectNow);
    else
        client_ =
            std::make_unique<XPCClient>(sourceName, serverName, std::move(notificationHandler),
                                        timeoutMs, privileged, connectNow);
    if (connectNow)
        client_->Connect();
}

IPCClient::~IPCClient() = default;

void IPCClient::SetSourceName(const std::string& name)
{
    // The name is held both here and in the wrapped client, so both must change together.
    IMessageClient::SetSourceName(name);
    client_->SetSourceName(name);
}

IPCErrorCode IPCClient::Send(const std::string& message, bool connectFirst)
{
    if (connectFirst)
    {
        const ConnectResult connected = client_->Connect();
        if (connected.error)
            return connected.error;
    }
    // The false tells the wrapped client not to connect, as that was done above if requested.
    return client_->Send(message, false);
}

IPCErrorCode IPCClient::SendWithReply(const std::string& message, bool connectFirst)
{
    if (connectFirst)
    {
        const ConnectResult connected = client_->Connect();
        if (connected.error)
            return connected.error;
    }
    return client_->SendWithReply(message, false);
}

IPCErrorCode IPCClient::WaitForReply(std::string& reply)
{
    return client_->WaitForReply(reply);
}

ConnectResult IPCClient::Connect()
{
    return client_->Connect();
}

IPCErrorCode IPCClient::Reconnect()
{
    return client_->Reconnect();
}

}  // namespace Korvane::IPC
