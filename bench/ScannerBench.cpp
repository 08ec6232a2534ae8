// Loading a large scanner definition and scanning every product in it.
#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include "ScannerDefinition.h"
#include "scanner/Scanner.h"

namespace
{
namespace fs = boost::filesystem;
using Korvane::UpdateManager::Scanner;

// A fresh folder for the generated definition, removed afterwards.
class GeneratedDefinition
{
public:
    explicit GeneratedDefinition(int products)
        : folder_(fs::temp_directory_path() / fs::unique_path("korvane-bench-%%%%%%%%")),
          path_(Korvane::Bench::WriteScannerDefinition(folder_.string(), products))
    {
    }
    ~GeneratedDefinition()
    {
        // With an error code, remove_all reports a failed removal there instead of throwing out of
        // the destructor.
        boost::system::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    const std::string& Path() const { return path_; }

private:
    // Must stay declared before path_: members are initialized in declaration order, and the
    // initializer of path_ writes the definition into this folder.
    fs::path folder_;
    std::string path_;
};

void BM_ScannerLoadAndScanAll(benchmark::State& state)
{
    const GeneratedDefinition definition(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        // A new scanner for each iteration, so that every pass times a full load as well as the
        // scan; the definition on disk is written once, before the loop.
        Scanner scanner("", "mac");
        if (!scanner.Load(definition.Path()))
            state.SkipWithError("the generated definition did not load");
        benchmark::DoNotOptimize(scanner.ScanAll());
    }
    // Counts products, so equal rates at 1000 and 10000 mean that the time grows linearly.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScannerLoadAndScanAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ScannerScanAll(benchmark::State& state)
{
    const GeneratedDefinition definition(static_cast<int>(state.range(0)));
    // Loaded once outside the timed loop, which leaves only the scan to measure.
    Scanner scanner(definition.Path(), "mac");
    for (auto _ : state)
        benchmark::DoNotOptimize(scanner.ScanAll());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScannerScanAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
