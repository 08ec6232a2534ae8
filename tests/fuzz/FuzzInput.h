// Shared by the fuzz targets whose parser reads a file: the input's bytes
// written to one scratch file per process, rewritten for every input. The
// folder is private to the process and removed at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Korvane::Fuzz
{

// The path of a file that now holds exactly these bytes.
const std::string& WriteScratchFile(const uint8_t* data, size_t size);

// The scratch folder itself, for targets that need room of their own.
const std::string& ScratchFolder();

}  // namespace Korvane::Fuzz
