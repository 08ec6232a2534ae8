// The helper link's frame parser, run on every reply and notification.
#include <benchmark/benchmark.h>

#include <string>

#include "ipc/SocketFrame.h"

namespace
{
using Korvane::IPC::ParseServerFrame;
using Korvane::IPC::ServerFrame;

void BM_ParseServerFrame(benchmark::State& state)
{
    // The state's argument sizes only the message text; the source and reply lines before it stay
    // the same.
    const std::string body = "source:com.Korvane.InstallHelper\nreply:1\nmessage:" +
                             std::string(static_cast<size_t>(state.range(0)), 'x');
    ServerFrame frame;
    for (auto _ : state)
    {
        if (!ParseServerFrame(body, frame))
            state.SkipWithError("the frame did not parse");
        benchmark::DoNotOptimize(frame);
    }
    // Counts the whole body, header lines included, so the short frame's throughput is not that of
    // its two message bytes alone.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseServerFrame)->Arg(2)->Arg(256)->Arg(64 * 1024);

}  // namespace
