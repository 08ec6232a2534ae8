// The minimum transfer rate: the window arithmetic on its own, the setting
// from the environment, and transfers (bodies, headers, JSON replies) against
// the resources server's drip and stall faults and a server that drips its
// header.
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include "NetworkTestSupport.h"
#include "basictools/FailureTexts.h"
#include "network/HttpTransfer.h"
#include "network/ResourcesClient.h"
#include "network/TransferRate.h"

namespace Korvane::Test
{
namespace
{
using std::chrono::milliseconds;
using Tools::FaultKind;
using UpdateManager::HttpTransfer;
using UpdateManager::MinimumRate;
using UpdateManager::RateWatch;
using UpdateManager::TransferState;

MinimumRate Rate(int64_t bytesPerSecond, milliseconds window)
{
    MinimumRate rate;
    rate.bytesPerSecond = bytesPerSecond;
    rate.window = window;
    return rate;
}

// Each step adds bytes at a time after the start and asks whether the
// transfer is too slow then.
TEST(RateWatch, WindowsAreJudgedByTheirAverage)
{
    struct Step
    {
        int64_t bytes;
        int64_t atMilliseconds;
        bool tooSlow;
    };
    const struct
    {
        const char* name;
        MinimumRate rate;
        std::vector<Step> steps;
    } cases[] = {
        {"nothing yet, window not over", Rate(1000, milliseconds(1000)), {{0, 999, false}}},
        {"nothing in a whole window", Rate(1000, milliseconds(1000)), {{0, 1000, true}}},
        {"exactly the minimum", Rate(1000, milliseconds(1000)), {{1000, 1000, false}}},
        {"one byte short of it", Rate(1000, milliseconds(1000)), {{999, 1000, true}}},
        // A read that blocked past the window's end: judged over the time
        // that passed, not over the window.
        {"enough for the window, not for the time",
         Rate(1000, milliseconds(1000)),
         {{1000, 1500, true}}},
        {"a fast window starts the next one",
         Rate(1000, milliseconds(1000)),
         {{5000, 1000, false}, {0, 1999, false}, {0, 2000, true}}},
        {"slow second window",
         Rate(1000, milliseconds(1000)),
         {{5000, 1000, false}, {500, 2000, true}}},
        {"bytes spread over the window",
         Rate(1000, milliseconds(1000)),
         {{400, 300, false}, {400, 600, false}, {400, 1000, false}}},
        {"check off", Rate(0, milliseconds(1000)), {{0, 100000, false}}},
        {"no window", Rate(1000, milliseconds(0)), {{0, 100000, false}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const RateWatch::Clock::time_point start{};
        RateWatch watch;
        watch.Start(c.rate, start);
        for (const Step& step : c.steps)
        {
            watch.Add(step.bytes);
            EXPECT_EQ(watch.TooSlow(start + milliseconds(step.atMilliseconds)), step.tooSlow)
                << "at " << step.atMilliseconds << " ms";
        }
    }
}

TEST(RateWatch, TheFirstWindowEndsOneWindowAfterTheStart)
{
    const RateWatch::Clock::time_point start = RateWatch::Clock::now();
    RateWatch watch;
    watch.Start(Rate(1024, milliseconds(2500)), start);
    EXPECT_EQ(watch.FirstWindowEnd(), start + milliseconds(2500));
    watch.Start(Rate(0, milliseconds(2500)), start);
    EXPECT_EQ(watch.FirstWindowEnd(), RateWatch::Clock::time_point::max());
}

TEST(MinimumRate, WindowTextShowsSeconds)
{
    EXPECT_EQ(Rate(1, milliseconds(30000)).WindowText(), "30");
    EXPECT_EQ(Rate(1, milliseconds(1500)).WindowText(), "1.5");
    EXPECT_EQ(Rate(1, milliseconds(250)).WindowText(), "0.25");
    EXPECT_EQ(Rate(1, milliseconds(1005)).WindowText(), "1.005");
}

// Sets or unsets a variable for one scope.
class ScopedVariable
{
public:
    ScopedVariable(const char* name, const char* value) : name_(name)
    {
        if (const char* before = std::getenv(name))
            before_ = before;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable()
    {
        if (before_)
            setenv(name_, before_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> before_;
};

TEST(MinimumRate, ComesFromTheEnvironment)
{
    TempDir folder("kr");
    LogCapture log(folder.Path());
    const struct
    {
        const char* rate;
        const char* window;
        int64_t bytesPerSecond;
        milliseconds expectedWindow;
        const char* logged;  // nullptr: no warning
    } cases[] = {
        {nullptr, nullptr, 1024, milliseconds(30000), nullptr},
        {"2048", "5", 2048, milliseconds(5000), nullptr},
        {"0", nullptr, 0, milliseconds(30000), nullptr},
        {"fast", nullptr, 1024, milliseconds(30000), "KORVANE_MIN_TRANSFER_RATE=fast is not"},
        {"-1", nullptr, 1024, milliseconds(30000), "KORVANE_MIN_TRANSFER_RATE=-1 is not"},
        {nullptr, "0", 1024, milliseconds(30000), "KORVANE_TRANSFER_RATE_WINDOW=0 is not"},
        {nullptr, "1.5", 1024, milliseconds(30000), "KORVANE_TRANSFER_RATE_WINDOW=1.5 is not"},
        {nullptr, "86401", 1024, milliseconds(30000), "KORVANE_TRANSFER_RATE_WINDOW=86401 is not"},
        {nullptr, "86400", 1024, milliseconds(86400000), nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.rate ? c.rate : "(unset)") + " " +
                     (c.window ? c.window : "(unset)"));
        ScopedVariable rate("KORVANE_MIN_TRANSFER_RATE", c.rate);
        ScopedVariable window("KORVANE_TRANSFER_RATE_WINDOW", c.window);
        const size_t logged = log.Text().size();
        // What every transfer starts with.
        const HttpTransfer transfer;
        EXPECT_EQ(transfer.GetMinimumRate().bytesPerSecond, c.bytesPerSecond);
        EXPECT_EQ(transfer.GetMinimumRate().window, c.expectedWindow);
        const std::string lines = log.Text().substr(logged);
        if (c.logged)
        {
            EXPECT_NE(lines.find(c.logged), std::string::npos) << lines;
        }
        else
        {
            EXPECT_EQ(lines.find("KORVANE_"), std::string::npos) << lines;
        }
    }
}

// Answers one connection with a response head sent one byte at a time, a
// pause after each, and then a short body.
class DrippingHeadServer
{
public:
    static constexpr const char* Body = "hello";

    explicit DrippingHeadServer(milliseconds pause)
        : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)),
          thread_([this, pause] { Serve(pause); })
    {
    }
    ~DrippingHeadServer() { thread_.join(); }

    std::string Url() const
    {
        return "http://127.0.0.1:" + std::to_string(socket_.address().port()) + "/files/a.json";
    }

private:
    void Serve(milliseconds pause)
    {
        if (!socket_.poll(Poco::Timespan(30, 0), Poco::Net::Socket::SELECT_READ))
            return;
        Poco::Net::StreamSocket peer = socket_.acceptConnection();
        char request[4096];
        peer.receiveBytes(request, sizeof request);
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n";
        try
        {
            for (const char c : head)
            {
                peer.sendBytes(&c, 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(pause);
            }
            peer.sendBytes(Body, 5, MSG_NOSIGNAL);
            peer.shutdownSend();
        }
        catch (const Poco::Exception&)
        {
            // The client cut the connection off.
        }
    }

    Poco::Net::ServerSocket socket_;
    std::thread thread_;
};

class TransferRateTest : public ServerFixture
{
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        StartServer();
        // A small file, so that a drip fast enough for the minimum ends soon.
        small_ = MakeContent(200, 3);
        WriteFile(CatalogFile("files/small.bin"), small_);
    }

    std::string small_;
};

// A body that trickles in is cut off at the end of the first window it does
// not fill, as a connection that broke off is: Interrupted, with what came
// so far kept in the output. The same drip passes with the check off, and a
// body far above the minimum is never cut.
TEST_F(TransferRateTest, ABodySlowerThanTheMinimumIsABrokenConnection)
{
    const struct
    {
        const char* name;
        const char* file;
        FaultKind kind;
        int64_t value;
        MinimumRate rate;
        TransferState expected;
    } cases[] = {
        {"drip, 1024 bytes/s over 0.3 s", "small.bin", FaultKind::Drip, 5,
         Rate(1024, milliseconds(300)), TransferState::Interrupted},
        {"drip, check off", "small.bin", FaultKind::Drip, 5, Rate(0, milliseconds(300)),
         TransferState::Complete},
        // Five windows of a fifth of a second, each with about 60 times the
        // minimum.
        {"throttled far above the minimum", "setup.dmg", FaultKind::Throttle, 300000,
         Rate(1024, milliseconds(200)), TransferState::Complete},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        AddFault(c.file, c.kind, c.value);
        HttpTransfer transfer;
        transfer.SetMinimumRate(c.rate);
        const std::string body = FetchBody(transfer, FileUrl(c.file));
        EXPECT_EQ(transfer.State(), c.expected);
        if (c.expected == TransferState::Complete)
        {
            EXPECT_EQ(body, ReadFile(CatalogFile(std::string("files/") + c.file)));
            EXPECT_EQ(transfer.Failure(), "");
            continue;
        }
        EXPECT_LT(body.size(), small_.size());
        EXPECT_EQ(body, small_.substr(0, body.size()));
        EXPECT_EQ(transfer.Failure(),
                  FileUrl("small.bin") + ": slower than 1024 bytes/s for 0.3 s");
        // The next request on the same transfer gets a fresh connection.
        EXPECT_EQ(FetchBody(transfer, FileUrl("small.bin")), small_);
        EXPECT_EQ(transfer.State(), TransferState::Complete);
    }
}

// The header arrives within every read's time-out but not within the
// window: the connection is cut off then, not when the header is in.
TEST_F(TransferRateTest, AHeaderThatTakesAWholeWindowFailsTheConnection)
{
    const struct
    {
        const char* name;
        milliseconds pause;  // between two bytes of the head
        MinimumRate rate;
        bool accepted;
    } cases[] = {
        {"dripped head", milliseconds(20), Rate(1024, milliseconds(500)), false},
        {"dripped head, check off", milliseconds(20), Rate(0, milliseconds(500)), true},
        {"head at once", milliseconds(0), Rate(1024, milliseconds(500)), true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        DrippingHeadServer server(c.pause);
        HttpTransfer transfer;
        transfer.SetMinimumRate(c.rate);
        const std::string body = FetchBody(transfer, server.Url());
        EXPECT_EQ(transfer.Accepted(), c.accepted);
        if (c.accepted)
        {
            EXPECT_EQ(body, DrippingHeadServer::Body);
            continue;
        }
        EXPECT_EQ(transfer.State(), TransferState::ConnectionFailed);
        EXPECT_EQ(transfer.Failure(), server.Url() + ": no response header within 0.5 s");
        EXPECT_TRUE(log_->Contains("No response header from " + server.Url() + " within 0.5 s"));
    }
}

TEST_F(TransferRateTest, AStalledHeaderIsCutOffAtTheWindowBeforeTheTimeOut)
{
    for (const bool checked : {true, false})
    {
        SCOPED_TRACE(checked ? "checked" : "check off");
        AddFault("small.bin", FaultKind::StallHeaders, 2500);
        HttpTransfer transfer;
        transfer.SetMinimumRate(Rate(checked ? 1024 : 0, milliseconds(500)));
        const std::string body = FetchBody(transfer, FileUrl("small.bin"));
        if (!checked)
        {
            EXPECT_EQ(body, small_);
            continue;
        }
        EXPECT_EQ(transfer.State(), TransferState::ConnectionFailed);
        EXPECT_EQ(transfer.Failure(), FileUrl("small.bin") + ": no response header within 0.5 s");
    }
}

// Descriptions and records go through the same engine.
TEST_F(TransferRateTest, ASlowJsonReplyIsNotRead)
{
    WriteFile(CatalogFile("files/reply.json"),
              R"({"resources": [], "padding": ")" + std::string(300, 'x') + "\"}");
    for (const bool slow : {true, false})
    {
        SCOPED_TRACE(slow ? "dripped" : "at once");
        if (slow)
            AddFault("reply.json", FaultKind::Drip, 5);
        HttpTransfer transfer;
        transfer.SetMinimumRate(Rate(1024, milliseconds(300)));
        boost::property_tree::ptree tree;
        std::string failure;
        EXPECT_EQ(UpdateManager::GetJson(transfer, FileUrl("reply.json"), tree, {}, failure),
                  !slow);
        if (!slow)
            continue;
        EXPECT_EQ(transfer.State(), TransferState::Interrupted);
        EXPECT_EQ(failure, FileUrl("reply.json") + ": slower than 1024 bytes/s for 0.3 s");
        EXPECT_TRUE(log_->Contains("Failed to get resources, connection interrupted."));
    }
}

}  // namespace
}  // namespace Korvane::Test
