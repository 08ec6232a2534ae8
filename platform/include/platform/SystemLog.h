// The system log for the privileged helper and its root-side commands
// (blessing, removal): every line of the logger at "info" or above goes to
// the system's log instead of the console or a file. Under the service
// manager, and wherever standard error leads somewhere (a terminal, a pipe),
// the lines go to standard error; the journal then keeps them with their
// priority. A helper started detached has standard error on /dev/null, so
// its lines go to syslog. Call once at start, before any thread logs.
#pragma once

#include <string>

namespace Korvane::Platform
{

// Where UseSystemLog sends the lines.
enum class SystemLogTarget
{
    StandardError,
    Journal,  // standard error, which the service manager connected to the journal
    Syslog,
};

SystemLogTarget ChooseSystemLogTarget();

// awayFromStandardError: standard error belongs to someone else (blessing
// through pkexec inherits the updater's), so the lines go to syslog unless
// standard error is the journal.
void UseSystemLog(const std::string& identifier, bool awayFromStandardError = false);

}  // namespace Korvane::Platform
