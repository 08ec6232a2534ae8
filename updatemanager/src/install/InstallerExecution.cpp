// Package installation and the exchange with the privileged helper. The
// command texts come from the platform layer, which quotes every inserted
// value as one literal shell word; the helper accepts nothing else. The open
// tool is started with an argument vector, so no path reaches a shell.
#include <Poco/Exception.h>
#include <Poco/Process.h>

#include <chrono>
#include <thread>

#include "basictools/CLog.h"
#include "basictools/FailureTexts.h"
#include "ipc/EnsureHelper.h"
#include "ipc/IPCClient.h"
#include "platform/PrivilegedCommands.h"
#include "platform/ToolPaths.h"
#include "updatemanager/ReleaseRecordVetting.h"
#include "updatemanager/install/InstallerExecution.h"
#include "updatemanager/install/ToolProcess.h"

namespace Korvane::UpdateManager
{

namespace
{
constexpr int kCommandAttempts = 5;
constexpr auto kPauseAfterAttempt = std::chrono::milliseconds(100);

// Waits until the application that opens path quits. What it does with the
// file cannot be observed, so only a failure to start the tool is logged.
void OpenForUser(const std::string& path)
{
    try
    {
        RunTool(Platform::OpenToolPath(), {"-W", path});
    }
    catch (const Poco::Exception& error)
    {
        CLog::GetInstance()->Log("install", CLog::Error, "Failed to open ", path, ": ",
                                 error.displayText());
    }
}

// Up to five attempts, so that a lost connection sends the command again.
IPC::IPCErrorCode SendCommand(const std::string& command, std::string& reply)
{
    IPC::IPCClient client("updater", "InstallHelper", IPC::IPCClient::XpcTransport, nullptr, 0,
                          true, true);
    IPC::IPCErrorCode result(IPC::IPCErrorCode::NoConnection);
    for (int attempt = 0; attempt < kCommandAttempts; ++attempt)
    {
        result = client.SendWithReply("run " + command, true);
        if (!result)
            result = client.WaitForReply(reply);
        std::this_thread::sleep_for(kPauseAfterAttempt);
        if (!result)
            break;
    }
    return result;
}
}  // namespace

bool RunInstaller(const std::string& path, bool silent)
{
    std::string failure;
    return RunInstaller(path, silent, failure);
}

bool RunInstaller(const std::string& path, bool silent, std::string& failure)
{
    return RunInstaller(path, ReleaseRecordPathOf(path), silent, failure);
}

bool RunInstaller(const std::string& path, const std::string& record, bool silent,
                  std::string& failure)
{
    CLog::GetInstance()->Log("install", CLog::Info, "Open", silent ? " silent" : "", " installer ",
                             path);
    if (silent)
        return RunPrivilegedCommand(Platform::PackageInstallerCommand(path, record), failure);
    OpenForUser(path);
    return true;
}

bool RunPrivilegedCommand(const std::string& command)
{
    std::string failure;
    return RunPrivilegedCommand(command, failure);
}

bool RunPrivilegedCommand(const std::string& command, std::string& failure)
{
    if (!IPC::EnsureHelper(failure))
        return false;
    std::string reply;
    IPC::IPCErrorCode result = SendCommand(command, reply);
    // A helper that another updater blessed serves this one once it has been
    // blessed again, with the administrator asked again.
    if (!result && reply == Platform::kClientNotPermittedReply)
    {
        if (!IPC::BlessHelperAgain(failure))
            return false;
        result = SendCommand(command, reply);
    }
    if (result)
    {
        failure = FailureText(Failure::HelperSilent, {{"N", std::to_string(result.code)}});
        return false;
    }
    if (reply == "ok")
        return true;
    CLog::GetInstance()->Log("install", CLog::Error,
                             FailureText(Failure::HelperAnsweredInLog, {{"REPLY", reply}}));
    failure = FailureText(Failure::HelperAnswered, {{"REPLY", reply}});
    return false;
}

}  // namespace Korvane::UpdateManager
