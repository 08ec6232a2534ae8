// Which "run " commands the helper accepts: only the two forms the updater
// sends, parsed with the shared shell-word rules into an argument vector that
// is executed directly, never by a shell:
//   [HOME=<home>] <installer> -verboseR -target <target> -pkg <absolute package>
//       -release <absolute release record>
//   sh <absolute uninstaller>
// The installer and target must be the configured ones. Pure; any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/HelperConfiguration.h"

namespace Korvane::Helper
{

// An open descriptor that the command's process is given as descriptor 3:
// the sealed copy of an uninstaller script. Closed with the last owner.
class ScriptDescriptor
{
public:
    explicit ScriptDescriptor(int fd) : fd_(fd) {}
    ~ScriptDescriptor() { close(fd_); }
    ScriptDescriptor(const ScriptDescriptor&) = delete;
    ScriptDescriptor& operator=(const ScriptDescriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

struct PermittedCommand
{
    std::vector<std::string> arguments;  // arguments[0] is the program's absolute path
    std::optional<std::string> home;     // HOME for the program's environment
    // The user the command runs for; the package installer reads the
    // package with that user's rights (KORVANE_CLIENT_UID).
    std::optional<uid_t> clientUid;
    std::shared_ptr<ScriptDescriptor> script;
    std::string uninstaller;  // the uninstaller's path as the client named it
};

// False with a short reason (no secrets, no command text) when refused.
bool ParsePermittedCommand(const std::string& command,
                           const Platform::HelperConfiguration& configuration,
                           PermittedCommand& permitted, std::string& reason);

}  // namespace Korvane::Helper
