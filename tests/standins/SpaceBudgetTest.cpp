// The budget that running installers share, as two installers in one
// process see it: each its own ledger record, locked as a live installer's.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "standins/PackageStaging.h"
#include "standins/SpaceBudget.h"
#include "support/TestSupport.h"

namespace
{
namespace kt = Korvane::Test;
using Korvane::Tools::SpaceBudget;

constexpr uint64_t kMiB = 1 << 20;

// Every grant, not only an installer's first, counts what the others hold:
// a second installer that already has a grant is refused once the two
// together would pass the limit, and granted while they fit.
TEST(SpaceBudget, EveryGrantCountsTheOtherInstallersClaims)
{
    kt::TempDir folder;
    const std::string ledger = folder / "staging";
    std::string error;
    ASSERT_TRUE(Korvane::Tools::PreparePrivateFolder(ledger, error)) << error;
    const int fd = open(ledger.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const Korvane::Tools::SpaceLimits limits{24 * kMiB, 0};
    SpaceBudget first(ledger, limits);
    SpaceBudget second(ledger, limits);
    std::string why;
    ASSERT_TRUE(first.Take(fd, ledger, 12 * kMiB, why)) << why;
    // A grant of a whole step (8 MiB) beside the first's 12.
    ASSERT_TRUE(second.Take(fd, ledger, 1, why)) << why;

    // A second grant of the byte that fits: 12 + 8 and a little.
    EXPECT_TRUE(second.Take(fd, ledger, 8 * kMiB, why)) << why;
    // 4 MiB more would pass 24.
    EXPECT_FALSE(second.Take(fd, ledger, 4 * kMiB, why));
    EXPECT_NE(why.find("would pass the limit of 25165824 bytes"), std::string::npos) << why;
    close(fd);
}
}  // namespace
