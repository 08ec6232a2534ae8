// MD5 of a whole file, digested in 8192-byte pieces read 128 KiB at a time, as
// 32 lower-case hexadecimal digits. Shared by the installer record and the
// downloader. Any thread.
#pragma once

#include <string>

namespace Korvane
{

// False when the file cannot be opened or read; digest is then unchanged.
bool FileMD5(const std::string& path, std::string& digest);

// The same for the file behind a descriptor, from its start whatever its
// offset.
bool FileMD5(int file, std::string& digest);

}  // namespace Korvane
