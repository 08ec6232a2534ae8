#include "platform/PrivilegedCommands.h"

#include <cstdlib>

#include "basictools/FailureTexts.h"
#include "platform/ShellWords.h"
#include "platform/SystemPaths.h"
#include "platform/ToolPaths.h"

namespace Korvane::Platform
{

const std::string kClientNotPermittedReply =
    FailureText(Failure::HelperRefused, {{"REASON", "client not permitted"}});

std::string PackageInstallerCommand(const std::string& package, const std::string& record)
{
    std::string command;
    if (const char* home = std::getenv("HOME"))
        command = "HOME=" + QuoteShellWord(home) + " ";
    return command + QuoteShellWord(InstallerPath()) + " -verboseR -target " +
           QuoteShellWord(InstallTarget()) + " -pkg " + QuoteShellWord(package) + " -release " +
           QuoteShellWord(record);
}

std::string UninstallerCommand(const std::string& uninstaller)
{
    return "sh " + QuoteShellWord(uninstaller);
}

}  // namespace Korvane::Platform
