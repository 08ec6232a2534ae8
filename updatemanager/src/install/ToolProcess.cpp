/*
 * Runs an external tool to its end, copies its output to the log line by line and returns its exit
 * code.
 */
#include "updatemanager/install/ToolProcess.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <boost/filesystem/path.hpp>

#include "basictools/CLog.h"

namespace Korvane::UpdateManager
{

int RunTool(const std::string& tool, const std::vector<std::string>& arguments)
{
    Poco::Pipe output;
    Poco::ProcessHandle process = Poco::Process::launch(tool, arguments, nullptr, &output, &output);
    const std::string name = boost::filesystem::path(tool).filename().string();
    // Read to the end before waiting: a tool blocked on a full pipe would never exit.
    Poco::PipeInputStream lines(output);
    for (std::string line; std::getline(lines, line);)
        CLog::GetInstance()->Log("install", CLog::Info, name, ": ", line);
    return process.wait();
}

}  // namespace Korvane::UpdateManager
