// The fraction of a product's download that is done, as the window's progress
// bar shows it: the current fraction of a single file, or, for a list of
// files, the share of the list's expected bytes that is done. Reads the
// downloader's atomics and its entries, which the worker never changes; the
// update manager's thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "network/BackgroundDownloader.h"

namespace Korvane::Updater
{

// index -1 means a single file: the fraction itself. A list whose expected
// sizes are all zero counts as nothing done.
double ListProgress(const std::vector<UpdateManager::BackgroundDownloader::Data>& entries,
                    int32_t index, double fraction);

// 0 without a downloader.
double DownloadProgressOf(const UpdateManager::BackgroundDownloader* downloader);

}  // namespace Korvane::Updater
