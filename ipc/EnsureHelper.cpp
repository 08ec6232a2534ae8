/*
 * Makes sure a privileged helper of the carried version is installed. The running helper is asked
 * for its version, which is compared with the carried property list; no answer, no usable list or
 * a difference leads to approval and blessing. BlessHelperAgain goes straight to that last step.
 */
#include "ipc/EnsureHelper.h"

#include <chrono>
#include <thread>

#include "basictools/FailureTexts.h"
#include "ipc/IPCClient.h"
#include "platform/CarriedFiles.h"
#include "platform/HelperBless.h"
#include "scanner/BundleVersion.h"

namespace Korvane::IPC
{

namespace
{
constexpr int kProbes = 5;
constexpr uint32_t kProbeTimeoutMs = 30;
constexpr auto kProbePause = std::chrono::milliseconds(100);
constexpr size_t kMaxPropertyListPath = 256;

// The helper's answer to "GETVERSION", or false when no probe got one.
bool ProbeHelperVersion(std::string& version)
{
    IPCClient client("updater", "InstallHelper", IPCClient::XpcTransport, nullptr, kProbeTimeoutMs,
                     true, true);
    IPCErrorCode result(IPCErrorCode::NoConnection);
    // An error code converts to true, so the initial NoConnection lets the loop start and a
    // received reply ends it. Each attempt connects again. The pause also follows a success, so an
    // answer costs at least 100 ms and five failures at least 500 ms.
    for (int attempt = 0; attempt < kProbes && result; ++attempt)
    {
        result = client.SendWithReply("GETVERSION", true);
        if (!result)
            result = client.WaitForReply(version);
        std::this_thread::sleep_for(kProbePause);
    }
    return !result;
}

// The version of the carried property list; false when there is no usable path.
bool CarriedHelperVersion(std::string& version)
{
    const std::string path = Platform::FindCarriedFile(Platform::kHelperPropertyListName);
    // The longest accepted path has 255 bytes.
    if (path.empty() || path.size() >= kMaxPropertyListPath)
        return false;
    version.clear();
    UpdateManager::ReadPropertyListVersion(path, version);
    return true;
}

bool InstallHelper(std::string& failure)
{
    // Approval comes first, so a refusal changes nothing and gets its own failure text.
    if (!Platform::RequestBlessApproval())
    {
        failure = FailureText(Failure::ApprovalRefused);
        return false;
    }
    if (Platform::BlessHelper())
        return true;
    failure = FailureText(Failure::HelperNotInstalled);
    return false;
}
}  // namespace

bool EnsureHelper()
{
    std::string failure;
    return EnsureHelper(failure);
}

bool EnsureHelper(std::string& failure)
{
    std::string answered;
    if (!ProbeHelperVersion(answered))
        return InstallHelper(failure);
    std::string carried;
    if (!CarriedHelperVersion(carried))
        return InstallHelper(failure);
    // Any difference counts, so a newer helper is replaced by an older carried one too.
    if (answered == carried)
        return true;
    return InstallHelper(failure);
}

bool BlessHelperAgain()
{
    std::string failure;
    return BlessHelperAgain(failure);
}

bool BlessHelperAgain(std::string& failure)
{
    return InstallHelper(failure);
}

}  // namespace Korvane::IPC
