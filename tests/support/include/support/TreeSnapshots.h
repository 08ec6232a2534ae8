// A folder's tree as a value that two trees share only when they are the
// same byte for byte: every entry's path, kind and permission bits, a file's
// bytes and a link's text (times and owners left out). For comparing what an
// installation left in a target. Any thread.
#pragma once

#include <map>
#include <string>

namespace Korvane::Test
{

// Every entry below folder (none when it does not exist), by its full path:
// its mode as a number, a blank, then the file's bytes or the link's text.
std::map<std::string, std::string> TreeSnapshot(const std::string& folder);

}  // namespace Korvane::Test
