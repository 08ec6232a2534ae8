// The fault soak: the whole program run again and again against the
// resources server, each run with one fault drawn at random, and every run
// held to the only two endings a user may see: the update installed exactly
// and the product relaunched as completed, or nothing of the update in the
// install target and the run ended as a failure (the relaunch with
// "--disable-auto-update", or the "Install failed." window, answered with
// Quit). Never a crash, never a run past its time limit.
//
// Not a CTest case: bench/soak and .ci/run start it. Environment:
// KORVANE_SOAK_RUNS (default 40), KORVANE_SOAK_SECONDS (time for all runs,
// default 1800), KORVANE_SOAK_SEED (default: from the clock),
// KORVANE_SOAK_RESULTS (a Markdown file whose "## Fault soak" section is
// replaced by this soak's table).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "WholeProgramFixture.h"
#include "platform/SystemPaths.h"

namespace Korvane::Test
{
namespace
{

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kRunLimit = std::chrono::seconds(150);
// Large enough that a download takes many reads, so drops land inside it.
constexpr size_t kPadding = 400000;

enum class Fault
{
    Drop,
    WholeFileForRange,
    Stall,
    WrongLength,
    ServerError,
    ImageThatDoesNotMount,
    HelperKilled,
};

const char* const kFaultNames[] = {"drop at a random offset",
                                   "200 answer to Range",
                                   "stall",
                                   "wrong length",
                                   "5xx answers",
                                   "image that does not mount",
                                   "helper killed while installing"};
constexpr int kFaultCount = 7;

enum class Outcome
{
    Installed,
    FailedWithRelaunch,
    FailedWithWindow,
    Violation,
};

int EnvironmentNumber(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

unsigned Seed()
{
    static const unsigned seed = static_cast<unsigned>(EnvironmentNumber(
        "KORVANE_SOAK_SEED",
        static_cast<int>(std::chrono::system_clock::now().time_since_epoch().count() &
                         0x7fffffff)));
    return seed;
}

// What all runs found, for the table at the end.
struct Tally
{
    std::map<std::pair<int, Outcome>, int> counts;
    std::vector<std::string> violations;
    int skippedForTime = 0;
    Clock::time_point start = Clock::now();
};

Tally& Results()
{
    static Tally tally;
    return tally;
}

bool PastTheTimeBudget()
{
    const auto budget = std::chrono::seconds(EnvironmentNumber("KORVANE_SOAK_SECONDS", 1800));
    return Clock::now() - Results().start + kRunLimit > budget;
}

class FaultSoak : public WholeProgramFixture, public ::testing::WithParamInterface<int>
{
protected:
    // The faults of one run, as the server's --fault flags take them.
    std::vector<std::string> FaultFlags(Fault fault, const std::string& installer,
                                        std::mt19937& random) const
    {
        const auto pick = [&](int low, int high)
        { return std::uniform_int_distribution<int>(low, high)(random); };
        const std::string size = std::to_string(kPadding);
        switch (fault)
        {
            case Fault::Drop:
                return {installer + ":drop=" + std::to_string(pick(1, kPadding)) + ":" +
                        std::to_string(pick(1, 7))};
            case Fault::WholeFileForRange:
                return {installer + ":drop=" + std::to_string(pick(40000, kPadding)) + ":1",
                        installer + ":ignore-range:0"};
            case Fault::Stall:
                return {installer + ":stall=" + std::to_string(pick(500, 15000)) + ":" +
                        std::to_string(pick(1, 2))};
            case Fault::WrongLength:
                return {installer + ":wrong-length=" + std::to_string(pick(1, 2 * kPadding)) + ":" +
                        std::to_string(pick(1, 7))};
            case Fault::ServerError:
                return {installer + ":status=" + std::to_string(pick(500, 504)) + ":" +
                        std::to_string(pick(1, 7))};
            case Fault::ImageThatDoesNotMount:
            case Fault::HelperKilled:
                return {};
        }
        return {};
    }

    // Answers the "Install failed." window with Quit, kills the helper when
    // the run asks for it, and waits for the end within the time limit.
    Outcome Watch(ChildProcess& updater, bool killHelper, std::string& detail)
    {
        const auto deadline = Clock::now() + kRunLimit;
        bool sawFailedWindow = false;
        while (updater.Running())
        {
            if (Clock::now() > deadline)
            {
                updater.Stop();
                detail = "ran past its time limit";
                return Outcome::Violation;
            }
            if (killHelper && HelperStarted())
                killHelper = !KillHelper();
            const auto window = this->window.FindWindow();
            if (window && this->window.ShowsInstallFailedButtons(*window))
            {
                sawFailedWindow = true;
                this->window.Click(*window, kQuitButtonX, kButtonY);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const int status = updater.Stop();
        if (status != 0)
        {
            detail = "ended with status " + std::to_string(status);
            return Outcome::Violation;
        }
        if (sawFailedWindow && !RelaunchHappened())
            return Outcome::FailedWithWindow;
        if (RelaunchHappened() && Relaunched() == ExpectedRelaunch(true))
            return Outcome::Installed;
        if (RelaunchHappened() && Relaunched() == ExpectedRelaunch(false))
            return Outcome::FailedWithRelaunch;
        detail = RelaunchHappened() ? "relaunched with unexpected arguments"
                                    : "ended without relaunch or failure window";
        return Outcome::Violation;
    }

    bool KillHelper() const
    {
        std::ifstream in(Platform::HelperPidPath());
        pid_t pid = 0;
        return in >> pid && pid > 1 && kill(pid, SIGKILL) == 0;
    }

    // The payload exactly when installed; nothing of it otherwise.
    Outcome CheckTarget(Outcome outcome, const std::string& sku, std::string& detail) const
    {
        if (outcome == Outcome::Violation)
            return outcome;
        const std::string path = Platform::InstallTarget() + "/" + PayloadPath(sku);
        if (outcome == Outcome::Installed && InstalledPayload(sku) != PayloadContent(sku, "1.2.3"))
        {
            detail = "relaunched as completed, but the payload is not installed exactly";
            return Outcome::Violation;
        }
        if (outcome != Outcome::Installed && fs::exists(path))
        {
            detail =
                std::string(outcome == Outcome::FailedWithWindow ? "ended in the failure window"
                                                                 : "relaunched as failed") +
                ", but the payload is in the target";
            return Outcome::Violation;
        }
        return outcome;
    }
};

TEST_P(FaultSoak, EndsInstalledOrCleanlyFailed)
{
    if (PastTheTimeBudget())
    {
        ++Results().skippedForTime;
        GTEST_SKIP() << "no time left for another run";
    }
    std::mt19937 random(Seed() + static_cast<unsigned>(GetParam()));
    const int faultIndex = std::uniform_int_distribution<int>(0, kFaultCount - 1)(random);
    const auto fault = static_cast<Fault>(faultIndex);
    const std::string sku = "Soak" + std::to_string(GetParam());

    auto product = Product(sku);
    product.paddingBytes = kPadding;
    const std::string installer = AddProduct(product);
    if (fault == Fault::ImageThatDoesNotMount)
        WriteFile(catalog.Folder() + "/files/" + installer, std::string(kPadding, 'x'));
    sandbox.SetApproval("grant");
    ServerOptions options;
    options.faults = FaultFlags(fault, installer, random);
    StartServer(options);

    auto updater = StartUpdater(UpdaterArguments(sku, server->BaseUrl()));
    std::string detail;
    Outcome outcome = Watch(*updater, fault == Fault::HelperKilled, detail);
    outcome = CheckTarget(outcome, sku, detail);

    std::string flags;
    for (const auto& flag : options.faults)
        flags += " " + flag;
    Results().counts[{faultIndex, outcome}] += 1;
    if (outcome == Outcome::Violation)
        Results().violations.push_back("run " + std::to_string(GetParam()) + " (" +
                                       kFaultNames[faultIndex] + flags + "): " + detail);
    EXPECT_NE(outcome, Outcome::Violation) << kFaultNames[faultIndex] << flags << ": " << detail;
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultSoak,
                         ::testing::Range(0, EnvironmentNumber("KORVANE_SOAK_RUNS", 40)));

std::string Table()
{
    const Tally& tally = Results();
    std::ostringstream out;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - tally.start).count();
    out << "- Seed " << Seed() << "; " << seconds << " s";
    if (tally.skippedForTime > 0)
        out << "; " << tally.skippedForTime << " runs left out for time";
    out << "\n\n| Fault | Runs | Installed | Failed, relaunched | Failed, window answered | "
           "Violations |\n| --- | --- | --- | --- | --- | --- |\n";
    for (int fault = 0; fault < kFaultCount; ++fault)
    {
        int cells[4] = {};
        for (int outcome = 0; outcome < 4; ++outcome)
        {
            const auto found = tally.counts.find({fault, static_cast<Outcome>(outcome)});
            cells[outcome] = found == tally.counts.end() ? 0 : found->second;
        }
        out << "| " << kFaultNames[fault] << " | " << cells[0] + cells[1] + cells[2] + cells[3]
            << " | " << cells[0] << " | " << cells[1] << " | " << cells[2] << " | " << cells[3]
            << " |\n";
    }
    for (const auto& violation : tally.violations)
        out << "\n- Violation: " << violation;
    if (!tally.violations.empty())
        out << "\n";
    return out.str();
}

// Replaces the soak's section of the results file, keeping the rest.
void WriteSection(const std::string& path, const std::string& table)
{
    const std::string heading = "## Fault soak";
    std::string text;
    {
        std::ifstream in(path);
        std::stringstream content;
        content << in.rdbuf();
        text = content.str();
    }
    const auto start = text.find(heading);
    if (start != std::string::npos)
    {
        const auto next = text.find("\n## ", start + heading.size());
        text.erase(start, next == std::string::npos ? std::string::npos : next + 1 - start);
    }
    // One blank line before the section, however often it is rewritten.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!text.empty())
        text += "\n\n";
    text += heading + "\n\n" + table;
    std::ofstream(path) << text;
}

class SoakReport : public ::testing::Environment
{
public:
    void TearDown() override
    {
        const std::string table = Table();
        std::cout << "\nFault soak\n\n" << table << std::flush;
        const char* results = std::getenv("KORVANE_SOAK_RESULTS");
        if (results && *results)
            WriteSection(results, table);
    }
};

const auto* const kReport = ::testing::AddGlobalTestEnvironment(new SoakReport);

}  // namespace
}  // namespace Korvane::Test
