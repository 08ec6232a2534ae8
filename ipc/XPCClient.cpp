/*
 * Sends requests over an XPC connection and turns its asynchronous replies and events into results
 * for a blocking caller. A reply fulfils a promise shared with its handler, and WaitForReply
 * collects it; connection errors clear connected_, which makes the next Connect replace the
 * connection.
 */
#include "ipc/XPCClient.h"

#include <chrono>
#include <thread>

namespace Korvane::IPC
{

namespace
{
const std::string kServicePrefix = "com.Korvane.";
}  // namespace

XPCClient::XPCClient(const std::string& sourceName, const std::string& serverName,
                     NotificationHandler notificationHandler, uint32_t timeoutMs, bool privileged,
                     bool connectNow)
    : IMessageClient(sourceName, serverName),
      timeoutMs_(timeoutMs),
      privileged_(privileged),
      notificationHandler_(std::move(notificationHandler))
{
    if (connectNow)
        Connect();
}

XPCClient::~XPCClient()
{
    Disconnect();
}

ConnectResult XPCClient::Connect()
{
    if (connected_)
        return {NoIPCError, false};
    Disconnect();
    // Set before Resume, so that an error event arriving early is not overwritten by a late true.
    connected_ = true;
    connection_ = std::make_unique<Xpc::Connection>(kServicePrefix + serverName, privileged_);
    // The handler is given its own connection and does not read connection_, which belongs to the
    // caller's thread.
    Xpc::Connection* connection = connection_.get();
    connection_->SetEventHandler([this, connection](const Xpc::Event& event)
                                 { OnEvent(*connection, event); });
    connection_->Resume();
    return {NoIPCError, true};
}

IPCErrorCode XPCClient::Reconnect()
{
    Disconnect();
    // Disconnect stops waiting for the flag after a while; if it were still set, Connect would
    // return without making a new connection.
    connected_ = false;
    return Connect().error;
}

IPCErrorCode XPCClient::ReadyToSend(bool connectFirst)
{
    if (pendingResult_)
        return IPCErrorCode::ReplyOutstanding;
    if (connectFirst)
        Connect();
    if (!connection_)
        return IPCErrorCode::NoConnection;
    return NoIPCError;
}

IPCErrorCode XPCClient::Send(const std::string& message, bool connectFirst)
{
    if (const IPCErrorCode ready = ReadyToSend(connectFirst))
        return ready;
    // Success means handed over, not delivered.
    connection_->Send(RequestFor(message));
    return NoIPCError;
}

IPCErrorCode XPCClient::SendWithReply(const std::string& message, bool connectFirst)
{
    if (const IPCErrorCode ready = ReadyToSend(connectFirst))
        return ready;
    pending_ = std::make_shared<PendingReply>();
    pendingResult_ = pending_->promise.get_future();
    // The handler's own share keeps the promise and text alive even after the client has dropped
    // pending_.
    auto pending = pending_;
    connection_->SendWithReply(RequestFor(message),
                               [pending](const Xpc::Event& event) { OnReply(*pending, event); });
    return NoIPCError;
}

IPCErrorCode XPCClient::WaitForReply(std::string& reply)
{
    if (!pendingResult_)
        return IPCErrorCode::NoRequest;
    if (timeoutMs_ != 0 && pendingResult_->wait_for(std::chrono::milliseconds(timeoutMs_)) !=
                               std::future_status::ready)
    {
        // The cancelled connection is unusable from here on; clearing the flag
        // now (not only when the cancellation event arrives) makes the next
        // Connect build a new one.
        connected_ = false;
        connection_->Cancel();
    }
    // After a timeout this relies on the cancelled connection still calling the reply handler,
    // with an error that becomes the result.
    const IPCErrorCode result = pendingResult_->get();
    pendingResult_.reset();
    if (!result)
        reply = pending_->text;
    pending_.reset();
    return result;
}

void XPCClient::Disconnect()
{
    if (connection_)
    {
        connection_->Cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (pendingResult_)
    {
        // The outcome is discarded, but the wait lets the reply handler finish first.
        pendingResult_->wait();
        pendingResult_.reset();
        pending_.reset();
    }
    // Gives the cancellation event up to 100 ms to clear the flag before the connection, which its
    // handler refers to, is destroyed.
    for (int step = 0; step < 10 && connected_; ++step)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    connection_.reset();
}

void XPCClient::OnEvent(Xpc::Connection& connection, const Xpc::Event& event)
{
    if (!event.error)
    {
        std::string notification;
        if (notificationHandler_ && event.dictionary.GetData("message", notification))
            notificationHandler_(notification);
        return;
    }
    switch (*event.error)
    {
        // An interrupted connection remains usable in XPC, so the flag stays set.
        case Xpc::Error::ConnectionInterrupted:
            return;
        case Xpc::Error::TerminationImminent:
            // The flag is left to the error event that follows the cancellation.
            connection.Cancel();
            return;
        default:
            connected_ = false;
            return;
    }
}

void XPCClient::OnReply(PendingReply& pending, const Xpc::Event& event)
{
    if (!event.error)
    {
        event.dictionary.GetData("message", pending.text);
        // The text is stored first, because fulfilling the promise lets the caller read it.
        pending.promise.set_value(NoIPCError);
        return;
    }
    const bool lost = *event.error == Xpc::Error::ConnectionInvalid ||
                      *event.error == Xpc::Error::ConnectionInterrupted;
    pending.promise.set_value(lost ? IPCErrorCode::NoConnection : IPCErrorCode::XpcError);
}

Xpc::Dictionary XPCClient::RequestFor(const std::string& message) const
{
    Xpc::Dictionary request;
    request.SetString("source", sourceName);
    request.SetData("message", message);
    return request;
}

}  // namespace Korvane::IPC
