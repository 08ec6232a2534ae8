// The Range header of a file request as the server reads it. A pure
// function, so that hostile header texts can be tried on it without a
// connection.
#pragma once

#include <cstdint>
#include <string>

namespace Korvane::Tools
{

// "bytes=FIRST-[LAST]" or "bytes=-SUFFIX" for a file of size bytes: true with
// the first and last byte to send (a first at or beyond the size is the
// caller's 416). Anything else is ignored, as a server may do, and the whole
// file is sent.
bool ParseRange(const std::string& header, uint64_t size, uint64_t& first, uint64_t& last);

}  // namespace Korvane::Tools
