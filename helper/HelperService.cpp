#include "helper/HelperService.h"

#include "basictools/CLog.h"
#include "helper/CommandPolicy.h"
#include "helper/CommandRunner.h"
#include "helper/UninstallerCheck.h"
#include "platform/HelperBless.h"
#include "platform/PrivilegedCommands.h"

namespace Korvane::Helper
{

const char* const kHelperVersion = KORVANE_HELPER_VERSION;

namespace
{
const char* const kLogCategory = "install";
const std::string kRunPrefix = "run ";
}  // namespace

HelperService::HelperService(Platform::HelperConfiguration configuration)
    : configuration_(std::move(configuration)),
      listener_(Platform::kHelperLabel, true,
                [this](Xpc::PeerConnection& peer, const Xpc::Message& message)
                { Handle(peer, message); })
{
}

bool HelperService::Start(std::string& error)
{
    return listener_.Start(error);
}

void HelperService::Stop()
{
    listener_.Shutdown();
}

void HelperService::Handle(Xpc::PeerConnection& peer, const Xpc::Message& message)
{
    std::string request;
    if (!message.wantsReply)
    {
        CLog::GetInstance()->Log(kLogCategory, CLog::Warning,
                                 "Ignored a request that wants no reply from pid ",
                                 peer.Peer().pid);
        return;
    }
    std::string answer = "unknown request";
    if (message.dictionary.GetData("message", request))
        answer = Answer(peer.Peer(), request);
    Xpc::Dictionary reply;
    reply.SetString("source", "InstallHelper");
    reply.SetData("message", answer);
    peer.Reply(message, reply);
    if (answer == Platform::kClientNotPermittedReply)
        peer.Close();
}

std::string HelperService::Answer(const Xpc::PeerCredentials& peer, const std::string& request)
{
    if (request == "GETVERSION")
        return kHelperVersion;
    if (request.compare(0, kRunPrefix.size(), kRunPrefix) == 0)
        return RunCommand(peer, request.substr(kRunPrefix.size()));
    return "unknown request";
}

std::string HelperService::RunCommand(const Xpc::PeerCredentials& peer, const std::string& command)
{
    if (!IsPermittedPeer(peer))
    {
        CLog::GetInstance()->Log(kLogCategory, CLog::Warning, "Refused a command from pid ",
                                 peer.pid, " (uid ", peer.uid, "): not a permitted client");
        return Platform::kClientNotPermittedReply;
    }
    PermittedCommand permitted;
    std::string reason;
    if (!ParsePermittedCommand(command, configuration_, permitted, reason) ||
        !CheckUninstallerRun(permitted, configuration_, reason))
    {
        CLog::GetInstance()->Log(kLogCategory, CLog::Warning, "Refused a command: ", reason);
        return "refused: " + reason;
    }
    permitted.clientUid = peer.uid;
    const int status = RunPermittedCommand(permitted);
    CLog::GetInstance()->Log(kLogCategory, CLog::Info, "Ran ", permitted.arguments[0], ", status ",
                             status);
    return status == 0 ? "ok" : "failed with status " + std::to_string(status);
}

// The executable is the one the peer ran when it connected and the one it
// runs now: a process that connects and then executes a permitted updater,
// or the reverse, is refused. This narrows the window; it cannot close it
// against the permitted user's own processes, which is why the commands
// themselves are restricted.
bool HelperService::IsPermittedPeer(const Xpc::PeerCredentials& peer) const
{
    return configuration_.Permits(peer.executable, peer.uid) &&
           Xpc::ExecutableOfProcess(peer.pid) == peer.executable;
}

}  // namespace Korvane::Helper
