#include "support/Requirements.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#ifdef KORVANE_TEST_HAVE_X11
#include <X11/Xlib.h>
#endif

namespace Korvane::Test
{

bool IsRoot()
{
    return geteuid() == 0;
}

std::string DisplayProblem()
{
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return "DISPLAY is not set";
#ifdef KORVANE_TEST_HAVE_X11
    // A DISPLAY left over from another session, or one whose server has
    // gone, names nothing that a window could be shown on. An X server resets
    // whenever its last client leaves and refuses connections meanwhile (for
    // a tenth of a second under xvfb-run): a moment's refusal is not a missing
    // display, and the connection stays open for the life of the process so
    // that neither this check nor the case's own programs leaving makes the
    // server reset under the next program the case starts.
    static Display* held = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!held && !(held = XOpenDisplay(nullptr)))
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::string("DISPLAY=") + display + " cannot be opened";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
#endif
    return "";
}

std::string FirstMissingProgram(const std::vector<std::string>& programs)
{
    for (const auto& program : programs)
    {
        if (access(program.c_str(), X_OK) != 0)
            return program;
    }
    return "";
}

}  // namespace Korvane::Test
