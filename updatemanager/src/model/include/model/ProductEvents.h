// The four events the update manager fires. Plain records whose texts are
// copies, so an event stays valid whatever its handler does to the products.
#pragma once

#include <string>

namespace Korvane::UpdateManager
{

// A product's state or data changed, or its installation finished.
struct ProductChangedEvent
{
    std::string key;
    std::string type;
};

// The product list or its computed data was refreshed as a whole.
struct ProductListChangedEvent
{
};

struct DownloadProgressEvent
{
    std::string key;
    std::string type;
    // Fraction 0..1 while running; 100.0 in the completion event.
    double progress = 0.0;
    bool complete = false;
    bool interrupted = false;
};

struct InstallFinishedEvent
{
    std::string key;
    std::string type;
    bool success = false;
    bool uninstall = false;
};

}  // namespace Korvane::UpdateManager
