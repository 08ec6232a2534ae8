// The record of folders that the disk-image tool attached, kept beside the
// volumes folder (never inside an attached folder), one absolute path a line,
// updated under an exclusive file lock. Also makes a folder tree read-only or
// writable again. Used by the single-threaded tools.
#pragma once

#include <string>

namespace Korvane::Tools
{

// The canonical absolute form of a folder path, or empty when it cannot be had.
std::string CanonicalFolder(const std::string& folder);

bool RecordAttached(const std::string& folder);
bool IsRecordedAttached(const std::string& folder);
bool ForgetAttached(const std::string& folder);

// Removes every write permission throughout the tree, or gives the owner's back.
bool SetTreeWritable(const std::string& folder, bool writable);

}  // namespace Korvane::Tools
