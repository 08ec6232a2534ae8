// The client side of the mini-XPC: a connection to a named service.
// Creating one never fails; the socket connects on the first send after
// Resume. One dispatch thread per connection runs every handler:
// - no such service (or, for a privileged connection, a listener that is not
//   the privileged user): ConnectionInvalid to that send's reply handler and
//   to the event handler; the connection is then dead, like a cancelled one;
// - Cancel: ConnectionInvalid to every outstanding reply handler, then once to
//   the event handler;
// - the service going away: ConnectionInterrupted to each outstanding reply
//   handler and to the event handler; the next send connects again.
// Any thread may send or cancel. Handlers must not destroy the connection;
// destroying it cancels it (handlers still run) and joins the thread.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/XpcDictionary.h"

namespace Korvane::Xpc
{

enum class Error
{
    ConnectionInvalid,
    ConnectionInterrupted,
    TerminationImminent,
    MessageRejected,  // the message was too large to send
};

struct Event
{
    std::optional<Error> error;
    Dictionary dictionary;  // when error is empty
};

using Handler = std::function<void(const Event&)>;

class Connection
{
public:
    Connection(std::string serviceName, bool privileged);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Before Resume only.
    void SetEventHandler(Handler handler);
    void Resume();

    void Send(const Dictionary& message);
    void SendWithReply(const Dictionary& message, Handler replyHandler);
    void Cancel();

private:
    struct Command
    {
        bool cancel = false;
        Dictionary message;
        Handler replyHandler;  // empty for a message without reply
    };

    void Post(Command command);
    void Run();
    bool TakeCommands(std::deque<Command>& commands);
    void HandleSend(Command& command);
    void HandleCancel();
    bool EnsureSocket();
    bool ListenerIsTrusted(int socket) const;
    void ReadAvailable();
    void Dispatch(Frame& frame);
    void PeerGone();
    void CloseSocket();
    static void Deliver(const Handler& handler, const Event& event);
    static Event ErrorEvent(Error error);

    const std::string serviceName_;
    const bool privileged_;
    Handler eventHandler_;
    int wake_[2] = {-1, -1};

    std::mutex lock_;  // guards commands_, stopping_ and thread start
    std::deque<Command> commands_;
    bool stopping_ = false;
    std::thread thread_;

    // Dispatch thread only.
    int socket_ = -1;
    bool cancelled_ = false;
    std::string inbound_;
    uint64_t nextReplyId_ = 1;
    std::map<uint64_t, Handler> outstanding_;
};

}  // namespace Korvane::Xpc
