// Running what the install thread has decided to install: extracting a zip
// archive, installing a package as administrator through the privileged
// helper, or opening a file for the user. Every operation blocks its caller
// until the work is done; only the install thread calls them. Nothing here
// keeps state or owns a record.
#pragma once

#include <string>

namespace Korvane::UpdateManager
{

class Installer;

// Silent: the package installer run by the privileged helper, which checks
// the package against its signed release record, path + ".release"; true
// when it succeeded. Otherwise the file is opened for the user, waiting
// until the application that opened it quits; always true.
bool RunInstaller(const std::string& path, bool silent);
// The same; on false, failure says why in words for the user.
bool RunInstaller(const std::string& path, bool silent, std::string& failure);
// The same with the release record elsewhere: a package on an attached
// image is checked against the record saved beside the image.
bool RunInstaller(const std::string& path, const std::string& record, bool silent,
                  std::string& failure);

// Extracts archive into the record's extract folder, or beside the archive
// when none is set. False when the archive cannot be opened, holds no entry,
// or an entry was refused or could not be written (each is logged); nothing
// is ever written outside the destination. Errors the zip reader throws for a
// damaged archive reach the caller.
bool ExtractArchive(const Installer& installer, const std::string& archive);

// Makes sure the helper is current, then asks it to run command, sending the
// request again (five times at most) when the connection fails. A helper
// that refuses this updater as a client is blessed again (with approval) and
// asked once more. True only when the helper ran the command and answered "ok".
bool RunPrivilegedCommand(const std::string& command);
// The same; on false, failure says why: the helper's reply to a command that
// failed (which carries the tool's own last line of error output), or why
// the helper could not be reached or installed. The reply is also logged,
// which only a log that the user turned on ever shows.
bool RunPrivilegedCommand(const std::string& command, std::string& failure);

}  // namespace Korvane::UpdateManager
