// The InstallHelper service on "com.Korvane.InstallHelper": answers
// "GETVERSION" with the helper's version at once, and runs "run " + command
// for a permitted client (executable and user, checked when it connected and
// again at the request) only, replying "ok" when the command exits with
// status 0, and otherwise "failed with status N: " and the command's last line
// of error output. A client that is not permitted gets the refusal and its
// connection is closed. Every client has its own connection thread, so a
// version request is answered while another client's command runs. Start and
// Stop from the main thread; the handler runs on connection threads and keeps
// no state but the read-only configuration.
#pragma once

#include <chrono>
#include <string>

#include "platform/HelperConfiguration.h"
#include "platform/XpcListener.h"

namespace Korvane::Helper
{

extern const char* const kHelperVersion;

class HelperService
{
public:
    explicit HelperService(Platform::HelperConfiguration configuration);

    bool Start(std::string& error);
    void Stop();

    // Started by the service manager for a client, which starts it again.
    bool Activated() const { return listener_.Activated(); }
    bool IdleFor(std::chrono::milliseconds period) const { return listener_.IdleFor(period); }

private:
    void Handle(Xpc::PeerConnection& peer, const Xpc::Message& message);
    std::string Answer(const Xpc::PeerCredentials& peer, const std::string& request);
    std::string RunCommand(const Xpc::PeerCredentials& peer, const std::string& command);
    bool IsPermittedPeer(const Xpc::PeerCredentials& peer) const;

    const Platform::HelperConfiguration configuration_;
    Xpc::Listener listener_;
};

}  // namespace Korvane::Helper
