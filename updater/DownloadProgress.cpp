/*
 * Turns a position in a download list into one fraction for the whole list, weighting entries by
 * expected size; without a downloader it is zero.
 */
#include "updater/DownloadProgress.h"

namespace Korvane::Updater
{

using UpdateManager::BackgroundDownloader;

double ListProgress(const std::vector<BackgroundDownloader::Data>& entries, int32_t index,
                    double fraction)
{
    // No entry is selected, so the fraction passes through unweighted.
    if (index < 0)
        return fraction;
    if (static_cast<size_t>(index) >= entries.size())
        return 1.0;

    int64_t total = 0;
    int64_t before = 0;
    for (size_t i = 0; i < entries.size(); ++i)
    {
        total += entries[i].expectedSize;
        if (i < static_cast<size_t>(index))
            before += entries[i].expectedSize;
    }
    if (total <= 0)
        return 0.0;
    const double current = static_cast<double>(entries[static_cast<size_t>(index)].expectedSize);
    // Sizes 100 and 300 with index 1 and fraction 0.5 give (100 + 150) / 400 = 0.625.
    return (static_cast<double>(before) + current * fraction) / static_cast<double>(total);
}

double DownloadProgressOf(const BackgroundDownloader* downloader)
{
    if (!downloader)
        return 0.0;
    return ListProgress(downloader->Entries(), downloader->EntryIndex(), downloader->Progress());
}

}  // namespace Korvane::Updater
