/*
 * Runs command-line tools and turns their printed output into answers about one window. The id
 * from FindWindow is passed to the other methods; ShowsInstallFailedButtons uses WindowGeometry to
 * turn window positions into screen positions, then samples four pixels. Nothing about the window
 * is remembered between calls, so an answer holds only for the moment it was taken, and callers
 * poll.
 */
#include "UpdaterWindowProbe.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "support/TestSupport.h"

namespace Korvane::Test
{

namespace
{

struct Rgb
{
    int red = 0;
    int green = 0;
    int blue = 0;
};

// The button colour 0x47464D, or its brighter form under the mouse.
bool IsButtonColour(const Rgb& c)
{
    // 0x47464D gives 71, 70 and 77: all below 144, with red and blue 6 apart where up to 31 is
    // allowed.
    return c.red < 0x90 && c.green < 0x90 && c.blue < 0x90 && std::abs(c.red - c.blue) < 0x20;
}

bool SameColour(const Rgb& a, const Rgb& b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// Takes RRGGBB from each whitespace-separated token and ignores further digits. One short token
// empties the whole result, so the caller's count check fails instead of colours shifting to the
// wrong points.
std::vector<Rgb> ParseColours(const std::string& text)
{
    std::vector<Rgb> colours;
    std::istringstream in(text);
    std::string hex;
    while (in >> hex)
    {
        if (hex.size() < 6)
            return {};
        colours.push_back({std::stoi(hex.substr(0, 2), nullptr, 16),
                           std::stoi(hex.substr(2, 2), nullptr, 16),
                           std::stoi(hex.substr(4, 2), nullptr, 16)});
    }
    return colours;
}

}  // namespace

UpdaterWindowProbe::UpdaterWindowProbe(std::string scratchFolder)
    : scratch_(std::move(scratchFolder))
{
}

std::optional<std::string> UpdaterWindowProbe::FindWindow() const
{
    // The anchors keep out longer titles that merely contain these words. With several matches,
    // one id per line, the first is taken.
    const auto found =
        RunProcess(kXdotool, {kXdotool, "search", "--onlyvisible", "--name", "^Auto Update$"});
    const std::string window = found.out.substr(0, found.out.find('\n'));
    if (found.exitStatus != 0 || window.empty())
        return std::nullopt;
    return window;
}

std::optional<UpdaterWindowProbe::Geometry> UpdaterWindowProbe::WindowGeometry(
    const std::string& window) const
{
    const auto shell = RunProcess(kXdotool, {kXdotool, "getwindowgeometry", "--shell", window});
    if (shell.exitStatus != 0)
        return std::nullopt;
    Geometry geometry;
    std::istringstream lines(shell.out);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.rfind("X=", 0) == 0)
            geometry.x = std::stoi(line.substr(2));
        else if (line.rfind("Y=", 0) == 0)
            geometry.y = std::stoi(line.substr(2));
    }
    return geometry;
}

bool UpdaterWindowProbe::ShowsInstallFailedButtons(const std::string& window) const
{
    const auto geometry = WindowGeometry(window);
    if (!geometry)
        return false;
    const std::string capture = scratch_ + "/screen.png";
    // Captures the root window, so the points below need screen coordinates.
    if (RunProcess(kImport, {kImport, "-window", "root", capture}).exitStatus != 0)
        return false;

    // Left edges of the two buttons (clear of their labels and rounded
    // corners), the middle between them where the bar would be, and a
    // corner of the panel that only ever shows the background.
    const int y = geometry->y + kButtonY;
    // For a window at (100, 50), y is 176 and the points are (174, 176), (424, 176), (350, 176)
    // and (103, 206).
    const int points[][2] = {{geometry->x + 70 + 4, y},
                             {geometry->x + 320 + 4, y},
                             {geometry->x + 250, y},
                             {geometry->x + 3, geometry->y + kTitleBarHeight + 110}};
    std::string format;
    // The trailing space separates the tokens for ParseColours, which returns them in the order of
    // the points.
    for (const auto& point : points)
        format += "%[hex:p{" + std::to_string(point[0]) + "," + std::to_string(point[1]) + "}] ";
    const auto pixels = RunProcess(kConvert, {kConvert, capture, "-format", format, "info:"});
    const auto colours = ParseColours(pixels.out);
    if (pixels.exitStatus != 0 || colours.size() != 4)
        return false;
    return IsButtonColour(colours[0]) && IsButtonColour(colours[1]) &&
           SameColour(colours[2], colours[3]);
}

void UpdaterWindowProbe::Click(const std::string& window, int x, int y) const
{
    // One command moves and clicks. The result is not checked, so callers must watch for the
    // click's effect.
    RunProcess(kXdotool, {kXdotool, "mousemove", "--window", window, std::to_string(x),
                          std::to_string(y), "click", "1"});
}

}  // namespace Korvane::Test
