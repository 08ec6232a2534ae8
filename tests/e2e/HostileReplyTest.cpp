// Replies a hostile server can send on every request, small enough for the
// size bound but made of values that each cost the parsed tree far more than
// their bytes: the real updater's peak memory stays within the JSON reader's
// bound of 64 MiB above what it needs for an ordinary reply.
#include <gtest/gtest.h>

#include "FixedReplyServer.h"
#include "WholeProgramFixture.h"
#include "basictools/JsonReader.h"

namespace Korvane::Test
{
namespace
{

constexpr long kBoundKiB = 64 * 1024;

std::string ArrayOfZeros(size_t bytes)
{
    std::string text = "[0";
    while (text.size() + 3 < bytes)
        text += ",0";
    return text + "]";
}

// keys members whose names are padded to fill bytes in all.
std::string ObjectOfKeys(size_t keys, size_t bytes = 0)
{
    const size_t nameLength = bytes > keys * 8 ? bytes / keys - 6 : 0;
    std::string text = "{";
    for (size_t i = 0; i < keys; ++i)
    {
        std::string name = "k" + std::to_string(i);
        if (name.size() < nameLength)
            name += std::string(nameLength - name.size(), 'p');
        text += (i ? ",\"" : "\"") + name + "\":0";
    }
    return text + "}";
}

using HostileReplyTest = WholeProgramFixture;

TEST_F(HostileReplyTest, PeakMemoryStaysWithinTheBoundWhateverTheReply)
{
    const auto peakFor = [&](const std::string& body)
    {
        FixedReplyServer server(body);
        const auto run =
            RunUpdater(UpdaterPath(), UpdaterArguments("E2eHostile", server.BaseUrl()));
        // No reply describes the product, so each run ends at once.
        EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
        EXPECT_GT(run.peakMemoryKiB, 0);
        return run.peakMemoryKiB;
    };
    const long ordinary = peakFor("{\"resources\": []}");

    struct Case
    {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"4 MiB of small values", ArrayOfZeros(kMaxJsonBytes - 16)},
        {"100,000 keys", ObjectOfKeys(100000)},
        // Just within the bounds: parsed, and the most that parsing may cost.
        {"the most values and bytes accepted",
         ObjectOfKeys(kMaxJsonValues - 1, kMaxJsonBytes - 64)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.body.size(), kMaxJsonBytes);
        const long peak = peakFor(c.body);
        EXPECT_LT(peak - ordinary, kBoundKiB) << "ordinary reply: " << ordinary << " KiB";
    }
}

}  // namespace
}  // namespace Korvane::Test
