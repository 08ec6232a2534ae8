// The helper's command policy: the only gate between a client's "run " text
// and a root process. Whatever it accepts must be exactly one of the two
// permitted argument vectors, with the configured installer and target, and
// every argument must reach execve whole (no NUL cuts a path short).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "helper/CommandPolicy.h"

using namespace Korvane;

namespace
{
bool IsAbsolute(const std::string& path)
{
    return !path.empty() && path[0] == '/';
}

bool ReachesExecWhole(const std::string& argument)
{
    return argument.find('\0') == std::string::npos;
}

bool IsPermittedInstaller(const Helper::PermittedCommand& command,
                          const Platform::HelperConfiguration& configuration)
{
    const auto& a = command.arguments;
    return a.size() == 8 && a[0] == configuration.installerPath && a[1] == "-verboseR" &&
           a[2] == "-target" && a[3] == configuration.installTarget && a[4] == "-pkg" &&
           IsAbsolute(a[5]) && a[6] == "-release" && IsAbsolute(a[7]);
}

bool IsPermittedUninstaller(const Helper::PermittedCommand& command)
{
    const auto& a = command.arguments;
    return a.size() == 3 && a[0] == "/bin/sh" && a[1] == "--" && IsAbsolute(a[2]) && !command.home;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Platform::HelperConfiguration configuration;
    configuration.installerPath = "/opt/korvane/libexec/korvane/installer";
    configuration.installTarget = "/";
    const std::string command(reinterpret_cast<const char*>(data), size);

    Helper::PermittedCommand permitted;
    std::string reason;
    if (!Helper::ParsePermittedCommand(command, configuration, permitted, reason))
    {
        if (reason.empty())
            std::abort();  // a refusal always says why
        return 0;
    }
    if (IsPermittedInstaller(permitted, configuration) == IsPermittedUninstaller(permitted))
        std::abort();
    for (const auto& argument : permitted.arguments)
        if (!ReachesExecWhole(argument))
            std::abort();
    if (permitted.home && !ReachesExecWhole(*permitted.home))
        std::abort();
    return 0;
}
