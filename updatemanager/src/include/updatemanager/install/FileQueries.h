// File-system queries shared by the installer record and its confirmation
// file. Failures are reported through results, never by exceptions. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Korvane::UpdateManager
{

// Existence as anything; a failing query is logged as a warning and counts
// as absent.
bool FileExistsLogged(const std::string& path);

// Size of a regular file; 0 when it is missing or not a regular file.
uint64_t RegularFileSize(const std::string& path);

// The extension of the file's name, dot included; empty when it has none.
std::string FileNameExtension(const std::string& path);

}  // namespace Korvane::UpdateManager
