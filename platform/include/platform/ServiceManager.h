// The service manager that starts the privileged helper on demand, as
// launchd does on macOS: systemd with a socket unit on the helper's socket
// and a service unit that runs the installed helper as root. Where no
// service manager runs (containers, CI, the sandbox) blessing starts the
// helper detached instead, and an updater that finds the installed helper
// stopped starts it again itself when it may (root, or the sandbox). In the
// sandbox the units go to "<sandbox>/units", and an executable
// "<sandbox>/systemctl" stands in for the manager's control program (its
// absence means that no manager runs). Blocking; any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace Korvane::Platform
{

extern const char* const kHelperSocketUnit;   // "com.Korvane.InstallHelper.socket"
extern const char* const kHelperServiceUnit;  // "com.Korvane.InstallHelper.service"

// The system's folder for local units ("/etc/systemd/system").
std::string UnitFolder();

bool ServiceManagerRuns();

// The texts of the two units for the installed helper; false (with the
// reason) when a path cannot be written into a unit file as it is.
bool HelperUnitTexts(std::string& socketUnit, std::string& serviceUnit, std::string& error);

// Runs the manager's control program with arguments; false, with a line
// that names the command, its status and its last line of output, when it
// did not succeed. What it writes on its standard output and error goes into
// the log line by line (category "install"), never to this process's own
// streams.
bool RunSystemctl(const std::vector<std::string>& arguments, std::string& error);

// How long the helper serves without any connection before it exits, whether
// the service manager or a client started it (either starts it again on
// demand); the sandbox may shorten it (KORVANE_HELPER_IDLE_MS).
std::chrono::milliseconds HelperIdlePeriod();

// How long one command of the helper may run; the sandbox may shorten it
// (KORVANE_HELPER_COMMAND_LIMIT_MS).
std::chrono::milliseconds HelperCommandTimeLimit();

}  // namespace Korvane::Platform
