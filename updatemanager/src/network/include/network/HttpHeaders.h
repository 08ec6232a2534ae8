// What the transfer engine reads from the text of a response: the file-name
// extensions, the usable lengths, the total of a Content-Range and the
// classification of statuses. Pure functions of their arguments, so that
// any thread may call them and hostile header texts can be tried on them
// without a connection.
#pragma once

#include <cstdint>
#include <string>

namespace Korvane::UpdateManager
{

// 200, 201, 202, 206 and 302: the body is the content (redirects are not followed).
bool IsAcceptedStatus(int status);

// A resumed request that the server answered with its whole body, not with
// the requested range.
bool IsWholeBodyForRange(int64_t startOffset, int status);

// The text from the last "." of the path's last non-empty segment; empty
// when there is no segment, for "." and "..", and for a name without ".".
std::string PathExtension(const std::string& path);

// The extension of the first "filename=" token of a Content-Disposition
// value (tokens split at " " and ";", double quotes round the name removed);
// empty when the value names no file or the name has no ".".
std::string DispositionExtension(const std::string& value);

// A Content-Length of -1 (none) or one that can be added to the resume offset.
bool IsUsableLength(int64_t length, int64_t startOffset);

enum class RangeTotal
{
    Absent,      // no "/" in the value
    Unreadable,  // no leading digits after the last "/", or beyond 64-bit signed
    Read
};

// The total length after the last "/" of a Content-Range value, read from
// its leading digits ("bytes */1234").
RangeTotal ContentRangeTotal(const std::string& value, int64_t& total);

}  // namespace Korvane::UpdateManager
