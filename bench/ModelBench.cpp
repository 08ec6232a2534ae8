// The version rule, run for every product on every comparison.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "packages/VersionToNumber.h"

namespace
{
using Korvane::Packages::VersionToNumber;

void BM_VersionToNumber(benchmark::State& state)
{
    // Two to five numeric parts, a text without digits, and 65535, the largest 16-bit value, in
    // all four parts.
    const std::vector<std::string> versions = {
        "1.2", "2.3.1.4567", "10.0.1", "7.12.0.300", "1.2.3.4.5", "abc", "65535.65535.65535.65535"};
    for (auto _ : state)
        for (const auto& version : versions)
            benchmark::DoNotOptimize(VersionToNumber(version));
    // Each iteration converts all seven texts, so the reported rate is per version, not per round.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(versions.size()));
}
BENCHMARK(BM_VersionToNumber);

}  // namespace
