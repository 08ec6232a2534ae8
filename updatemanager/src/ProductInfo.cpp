/*
 * Makes a new default-constructed downloader on each call, handed out under shared ownership.
 */
#include "updatemanager/ProductInfo.h"

#include "network/BackgroundDownloader.h"

namespace Korvane::UpdateManager
{

std::shared_ptr<BackgroundDownloader> NewBackgroundDownloader()
{
    return std::make_shared<BackgroundDownloader>();
}

}  // namespace Korvane::UpdateManager
