// The two command texts that the updater sends to the privileged helper in a
// "run " request, built with every inserted value quoted as one literal shell
// word. The helper accepts nothing else. Pure functions, any thread.
#pragma once

#include <string>

namespace Korvane::Platform
{

// [HOME=<home> ]<installer> -verboseR -target <target> -pkg <package>
// -release <record>, with the HOME assignment only when HOME is set in this
// process. record is the package's signed release record, which root checks
// the package against.
std::string PackageInstallerCommand(const std::string& package, const std::string& record);

// sh <uninstaller>
std::string UninstallerCommand(const std::string& uninstaller);

// The helper's answer to a "run " request from a client that no blessing has
// permitted; such a client blesses the helper again and repeats its command.
extern const std::string kClientNotPermittedReply;

}  // namespace Korvane::Platform
