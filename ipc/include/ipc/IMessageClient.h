// A client that sends text messages to a named server and receives text
// replies: at most one reply outstanding, unsolicited notifications passed to
// a handler. One caller thread at a time; the handler runs on the
// transport's own thread.
#pragma once

#include <functional>
#include <string>

#include "ipc/IPCErrorCode.h"

namespace Korvane::IPC
{

using NotificationHandler = std::function<void(const std::string&)>;

struct ConnectResult
{
    IPCErrorCode error;
    bool reconnected = false;  // a new connection had to be made
};

class IMessageClient
{
public:
    IMessageClient(std::string sourceName, std::string serverName);
    virtual ~IMessageClient();

    virtual void SetSourceName(const std::string& name);
    virtual IPCErrorCode Send(const std::string& message, bool connectFirst) = 0;
    virtual IPCErrorCode SendWithReply(const std::string& message, bool connectFirst) = 0;
    virtual IPCErrorCode WaitForReply(std::string& reply) = 0;
    virtual ConnectResult Connect() = 0;
    virtual IPCErrorCode Reconnect() = 0;

    const std::string& SourceName() const { return sourceName; }
    const std::string& ServerName() const { return serverName; }

protected:
    std::string sourceName;
    std::string serverName;
};

}  // namespace Korvane::IPC
