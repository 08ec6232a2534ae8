// The confirmation file written next to a completely downloaded installer
// ("<file>.confirm": size, checksum and extension as JSON strings). Its
// presence with a matching size is what makes an installer "available" after a
// restart. Free functions; any thread, one writer per file.
#pragma once

#include <string>

namespace Korvane::UpdateManager
{

class Installer;

// Writes the confirmation of file, or of the installer's file when file is
// empty. An empty checksum becomes the file's MD5, an empty extension the
// file name's. Throws the JSON writer's error when the file cannot be written.
void WriteConfirmFile(const Installer& installer, const std::string& checksum,
                      const std::string& extension, const std::string& file);

// True when confirmPath records the non-zero size that file has; otherwise the
// confirmation is removed so that the download resumes.
bool CheckConfirmFile(const std::string& file, const std::string& confirmPath);

// The extension stored in file's confirmation, else the one of file's name.
std::string InstallerExtension(const std::string& file);

}  // namespace Korvane::UpdateManager
