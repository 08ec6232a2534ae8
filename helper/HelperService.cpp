#include "helper/HelperService.h"

#include <chrono>

#include "basictools/CLog.h"
#include "basictools/FailureTexts.h"
#include "helper/CommandPolicy.h"
#include "helper/CommandRunner.h"
#include "helper/UninstallerCheck.h"
#include "platform/HelperBless.h"
#include "platform/PrivilegedCommands.h"
#include "platform/ServiceManager.h"

namespace Korvane::Helper
{

const char* const kHelperVersion = KORVANE_HELPER_VERSION;

namespace
{
const char* const kLogCategory = "install";
const std::string kRunPrefix = "run ";

// Who asked, as every line about a client's command names it.
std::string Client(const Xpc::PeerCredentials& peer)
{
    return "uid " + std::to_string(peer.uid) + ", pid " + std::to_string(peer.pid) + " (" +
           (peer.executable.empty() ? std::string("unknown executable") : peer.executable) + ")";
}

// The package of an installer command, for the log; empty for an uninstaller.
std::string PackageOf(const PermittedCommand& command)
{
    const auto& arguments = command.arguments;
    for (size_t i = 0; i + 1 < arguments.size(); ++i)
    {
        if (arguments[i] == "-pkg")
            return arguments[i + 1];
    }
    return {};
}

// The reply to a command that ended with status; lastErrorLine, the tool's
// own reason, follows when it gave one.
std::string CommandFailure(int status, const std::string& lastErrorLine)
{
    const std::string number = std::to_string(status);
    if (lastErrorLine.empty())
        return FailureText(Failure::HelperCommandFailed, {{"N", number}});
    return FailureText(Failure::HelperCommandFailedSaying,
                       {{"N", number}, {"LINE", lastErrorLine}});
}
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
                                 "Ignored a request that wants no reply from ",
                                 Client(peer.Peer()));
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
    auto& log = *CLog::GetInstance();
    if (!IsPermittedPeer(peer))
    {
        log.Log(kLogCategory, CLog::Warning, "Refused a command from ", Client(peer),
                ": not a permitted client");
        return Platform::kClientNotPermittedReply;
    }
    PermittedCommand permitted;
    std::string reason;
    if (!ParsePermittedCommand(command, configuration_, permitted, reason) ||
        !CheckUninstallerRun(permitted, configuration_, reason))
    {
        log.Log(kLogCategory, CLog::Warning, "Refused a command from ", Client(peer), ": ", reason);
        return FailureText(Failure::HelperRefused, {{"REASON", reason}});
    }
    permitted.clientUid = peer.uid;
    const std::string package = PackageOf(permitted);
    const std::string what =
        package.empty() ? "uninstaller " + permitted.uninstaller : "installation of " + package;
    std::string lastErrorLine;
    const int status = RunPermittedCommand(permitted, &lastErrorLine);
    if (status == kCommandTimedOut)
    {
        const auto limit =
            std::chrono::duration_cast<std::chrono::seconds>(Platform::HelperCommandTimeLimit())
                .count();
        const std::string failure =
            "failed: time limit of " + std::to_string(limit) + " s exceeded, command killed";
        log.Log(kLogCategory, CLog::Error, "The ", what, " for ", Client(peer), " ", failure);
        return failure;
    }
    if (status != 0)
    {
        // The tool's own last words say why; they name the package, never a secret.
        const std::string failure = CommandFailure(status, lastErrorLine);
        log.Log(kLogCategory, CLog::Error, "The ", what, " for ", Client(peer), " ", failure);
        return failure;
    }
    log.Log(kLogCategory, CLog::Notice, package.empty() ? "Ran the " : "Completed the ", what,
            " for ", Client(peer));
    return "ok";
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
