// Runs one of the carried tools (the disk image stand-ins, the open tool)
// with an argument vector and waits for it. What the tool writes on its
// standard output and error goes into the log, one line of the log for each
// of its lines, never to the updater's own streams: a user sees nothing of an
// update that succeeds. The install thread's; any thread may call it.
#pragma once

#include <string>
#include <vector>

namespace Korvane::UpdateManager
{

// The tool's exit status; -1 when it did not exit normally. Throws
// Poco::Exception when it cannot be started.
int RunTool(const std::string& tool, const std::vector<std::string>& arguments);

}  // namespace Korvane::UpdateManager
