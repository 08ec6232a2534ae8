// Looks at the real updater window from outside its process, as a user
// would: finds it on the X display by its title, reads pixels of a capture of
// the screen and clicks into it, through xdotool and ImageMagick. Positions
// are relative to the window's top-left corner (the 46-pixel title bar drawn
// by the updater is part of the window). Used by one test thread.
#pragma once

#include <optional>
#include <string>

namespace Korvane::Test
{

// What the probe runs: xdotool finds windows and clicks, ImageMagick's import
// captures the screen and convert reads its pixels.
constexpr const char* kXdotool = "/usr/bin/xdotool";
constexpr const char* kImport = "/usr/bin/import";
constexpr const char* kConvert = "/usr/bin/convert";

class UpdaterWindowProbe
{
public:
    explicit UpdaterWindowProbe(std::string scratchFolder);

    // The visible "Auto Update" window, if there is one now.
    std::optional<std::string> FindWindow() const;

    // Both buttons of a failed installation drawn in their dark colour, and
    // the progress bar gone from between them.
    bool ShowsInstallFailedButtons(const std::string& window) const;

    void Click(const std::string& window, int x, int y) const;

private:
    struct Geometry
    {
        int x = 0;
        int y = 0;
    };
    std::optional<Geometry> WindowGeometry(const std::string& window) const;

    std::string scratch_;
};

// Where the panel's buttons sit in the window: panel (70, 65) and (320, 65),
// 110 x 30, below the title bar.
constexpr int kTitleBarHeight = 46;
constexpr int kButtonY = kTitleBarHeight + 65 + 15;
constexpr int kLaunchInstallerButtonX = 70 + 55;
constexpr int kQuitButtonX = 320 + 55;

}  // namespace Korvane::Test
