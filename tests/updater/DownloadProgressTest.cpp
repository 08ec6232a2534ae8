// The progress bar's value during a download: a single file's own fraction,
// or the share of a list's expected bytes.
#include <gtest/gtest.h>

#include "updater/DownloadProgress.h"

namespace Korvane::Test
{
namespace
{

using Data = Korvane::UpdateManager::BackgroundDownloader::Data;

Data Sized(int64_t size)
{
    Data data;
    data.expectedSize = size;
    return data;
}

struct ProgressCase
{
    std::vector<int64_t> sizes;
    int32_t index;
    double fraction;
    double expected;
};

TEST(DownloadProgress, FollowsTheExpectedSizesOfTheList)
{
    const std::vector<ProgressCase> cases = {
        {{}, -1, 0.4, 0.4},               // a single file
        {{100, 300, 600}, 1, 0.5, 0.25},  // (100 + 300 * 0.5) / 1000
        {{100, 300, 600}, 0, 0.0, 0.0},
        {{100, 300, 600}, 2, 1.0, 1.0},
        {{100, 300, 600}, 2, 0.0, 0.4},
        {{0, 0}, 1, 0.5, 0.0},                         // no sizes: nothing to show, not NaN
        {{100, 300}, 5, 0.5, 1.0},                     // past the end: done
        {{5000000000LL, 5000000000LL}, 1, 0.5, 0.75},  // beyond 32 bits
    };
    for (const auto& c : cases)
    {
        std::vector<Data> entries;
        for (int64_t size : c.sizes)
            entries.push_back(Sized(size));
        EXPECT_DOUBLE_EQ(Korvane::Updater::ListProgress(entries, c.index, c.fraction), c.expected)
            << c.sizes.size() << " files, index " << c.index << ", fraction " << c.fraction;
    }
}

TEST(DownloadProgress, NothingWithoutADownloader)
{
    EXPECT_EQ(Korvane::Updater::DownloadProgressOf(nullptr), 0.0);
}

}  // namespace
}  // namespace Korvane::Test
