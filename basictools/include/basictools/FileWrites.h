// Writing a whole buffer to a descriptor, across short writes and signals:
// the stand-ins write packages, payload files and receipts through it, and
// blessing and the export their temporary files, which they fill by copying
// from another descriptor. Any thread; the caller owns
// the descriptor.
#pragma once

#include <cstddef>

namespace Korvane
{

// False when the descriptor stops taking bytes; errno tells why.
bool WriteAll(int file, const char* data, size_t size);

// Copies what is left to read of from into to; false with errno when either
// fails.
bool CopyAll(int from, int to);

}  // namespace Korvane
