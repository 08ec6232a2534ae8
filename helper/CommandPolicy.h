// Which "run " commands the helper accepts: only the two forms the updater
// sends, parsed with the shared shell-word rules into an argument vector that
// is executed directly, never by a shell:
//   [HOME=<home>] <installer> -verboseR -target <target> -pkg <absolute package>
//   sh <absolute uninstaller>
// The installer and target must be the configured ones. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/HelperConfiguration.h"

namespace Korvane::Helper
{

struct PermittedCommand
{
    std::vector<std::string> arguments;  // arguments[0] is the program's absolute path
    std::optional<std::string> home;     // HOME for the program's environment
};

// False with a short reason (no secrets, no command text) when refused.
bool ParsePermittedCommand(const std::string& command,
                           const Platform::HelperConfiguration& configuration,
                           PermittedCommand& permitted, std::string& reason);

}  // namespace Korvane::Helper
