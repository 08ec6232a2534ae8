// Stand-in for "open -W PATH": opens the path with the desktop's default
// application through xdg-open and waits for xdg-open (a Linux desktop cannot
// wait for the opened application itself). In the sandbox it only appends the
// path to the sandbox's record of opened files.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "platform/SystemPaths.h"

namespace
{
const char* const kXdgOpen = "/usr/bin/xdg-open";

int RecordOpened(const std::string& record, const std::string& path)
{
    std::ofstream out(record, std::ios::app);
    out << path << "\n";
    return out ? 0 : 1;
}

int OpenWithDesktop(const std::string& path)
{
    const pid_t child = fork();
    if (child == 0)
    {
        execl(kXdgOpen, kXdgOpen, path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || std::string(argv[1]) != "-W")
    {
        std::cerr << "usage: open -W PATH" << std::endl;
        return 2;
    }
    const std::string record = Korvane::Platform::OpenedRecordPath();
    if (!record.empty())
        return RecordOpened(record, argv[2]);
    return OpenWithDesktop(argv[2]);
}
