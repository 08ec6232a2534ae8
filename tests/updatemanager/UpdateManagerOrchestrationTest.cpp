/*
 * Drives an update manager against a local HTTP server and checks how launches, queueing, stops,
 * cancellations and failures move products from state to state. A typical test lays out the served
 * files and descriptions, starts the server, puts files into the download folder if it needs them,
 * and then adds products, because adding a product evaluates it against both the server's answer
 * and that folder. LaunchDownload starts or queues a transfer, PumpUntil waits for the state the
 * test needs, and the server's request list, the log and the event recorder show how it was
 * reached. The last fixture extends this to products delivered in pieces.
 */
#include <gtest/gtest.h>

#include <future>

#include "UpdateManagerFixture.h"
#include "basictools/FileMD5.h"
#include "network/BackgroundDownloader.h"
#include "support/InstallWorker.h"
#include "updatemanager/install/InstallThread.h"

using namespace Korvane::Test;
using Korvane::Tools::Fault;
using Korvane::Tools::FaultKind;
using Manager = Korvane::UpdateManager::UpdateManager;
using Korvane::UpdateManager::ProductInfo;
using Korvane::UpdateManager::ProductStateName;

namespace
{
// Repeats a run of 23 consecutive byte values that starts at the seed: with 'a', byte 0 is 'a',
// byte 22 is 'w' and byte 23 is 'a' again. Different seeds give different files, and a piece
// written at the wrong offset shows up in a comparison unless the shift is a multiple of 23.
std::string Content(size_t size, char seed)
{
    std::string content(size, ' ');
    for (size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>(seed + i % 23);
    return content;
}

// Hashes the file on disk, not the string it was served from, so finding the digest in a
// confirmation ties that confirmation to the bytes actually stored.
std::string Md5Of(const std::string& path)
{
    std::string digest;
    Korvane::FileMD5(path, digest);
    return digest;
}

// Builds the text of the record kept beside a finished installer. The size is written as a quoted
// string, not as a JSON number: Confirmation(13) holds "size": "13".
std::string Confirmation(size_t size)
{
    return "{\n    \"size\": \"" + std::to_string(size) +
           "\",\n    \"checksum\": \"\",\n    \"extension\": \".dmg\"\n}\n";
}

// Adds the two preparations the tests share: a product the server offers, and an installer that is
// already complete on disk. Both work through files, so they affect a product the next time the
// manager evaluates it, not at the moment of the call.
class Orchestration : public UpdateManagerFixture
{
protected:
    // A product at version 1.0 whose installer is the served file KEY.bin.
    void Product(const std::string& key, const std::string& content)
    {
        Serve(key + ".bin", content);
        Describe("soft", key, Description(key, "1.0", key + ".bin"));
    }

    // Leaves the download folder as a finished download would: the file, and a ".confirm" file
    // beside it whose size agrees with the content. The content need not be what the server
    // offers, which lets a test tell a kept file from one that was fetched again.
    void PlaceConfirmedInstaller(const std::string& name, const std::string& content)
    {
        // Creating a folder that already exists is not an error, so this can run before a manager
        // is made or while one is already downloading.
        boost::filesystem::create_directories(Downloads());
        WriteFile(DownloadPath(name), content);
        WriteFile(DownloadPath(name) + ".confirm", Confirmation(content.size()));
    }
};
}  // namespace

// An available installer is left alone by a plain launch and replaced by a launch with kRestart.
// The old file is 13 bytes and the served one 50000, so the content on disk tells which of the two
// launches took effect.
TEST_F(Orchestration, RestartDiscardsAnAvailableInstallerAndDownloadsAgain)
{
    const std::string fresh = Content(50000, 'a');
    Product("FOO", fresh);
    StartServer();
    PlaceConfirmedInstaller("FOO.bin", "old installer");
    LogCapture log;
    auto manager = MakeManager();
    EventRecorder recorder(*manager);
    manager->AddProduct(Record("FOO"));
    // The old file counts as available although the server offers another content: the
    // confirmation is held against the file on disk, 13 bytes each.
    ASSERT_EQ(StateOf(*manager, "FOO"), ProductState::InstallerAvailable);

    // Without the restart flag the launch is refused, the reason is logged and the file stays as
    // it was.
    EXPECT_FALSE(manager->LaunchDownload({"FOO", "soft"}, 0));
    EXPECT_TRUE(
        log.Contains(" Attempt to launch download for FOO (soft/FOO) but status is "
                     "installer available"));
    EXPECT_EQ(ReadFile(DownloadPath("FOO.bin")), "old installer");

    ASSERT_TRUE(manager->LaunchDownload({"FOO", "soft"}, Manager::kRestart));
    EXPECT_EQ(StateOf(*manager, "FOO"), ProductState::DownloadInProgress);
    ASSERT_TRUE(PumpUntil(
        *manager, [&] { return StateOf(*manager, "FOO") == ProductState::InstallerAvailable; }));

    EXPECT_EQ(ReadFile(DownloadPath("FOO.bin")), fresh);
    const std::string confirmation = ReadFile(DownloadPath("FOO.bin.confirm"));
    EXPECT_NE(confirmation.find("\"size\": \"50000\""), std::string::npos) << confirmation;
    EXPECT_NE(confirmation.find(Md5Of(DownloadPath("FOO.bin"))), std::string::npos);
    // A single request without a Range header proves that the transfer began at the first byte and
    // did not try to continue the 13 old bytes.
    ASSERT_EQ(FileRequests("FOO.bin").size(), 1u);
    EXPECT_FALSE(FileRequests("FOO.bin")[0].HasHeader("Range"));
    EXPECT_EQ(recorder.Count("progress FOO complete"), 1u);
    ASSERT_FALSE(recorder.progress.empty());
    // The two scales differ: reports during the transfer are shares from 0 to 1, while the final
    // one is 100. The loop below therefore stops one short of the last entry; including it would
    // fail the upper bound.
    EXPECT_EQ(recorder.progress.back().progress, 100.0);
    for (size_t i = 0; i + 1 < recorder.progress.size(); ++i)
    {
        EXPECT_GE(recorder.progress[i].progress, 0.0);
        EXPECT_LE(recorder.progress[i].progress, 1.0);
    }
    EXPECT_EQ(recorder.events.back(), "changed FOO installer available");
    EXPECT_TRUE(
        log.Contains("State for product FOO (soft) switch from download in progress to "
                     "installer available"));
}

// With kQueuedDownloads one transfer runs at a time, and a launch accepted behind it returns true
// although nothing is requested for it yet. B must get its turn in the same pass that completes A,
// without waiting for a further one.
TEST_F(Orchestration, QueuedDownloadStartsInThePassWhereTheOneInFrontFinishes)
{
    Product("A", Content(40000, 'a'));
    Product("B", Content(30000, 'b'));
    StartServer();
    auto manager = MakeManager(Manager::kQueuedDownloads);
    manager->AddProduct(Record("A"));
    manager->AddProduct(Record("B"));

    ASSERT_TRUE(manager->LaunchDownload({"A", "soft"}, 0));
    ASSERT_TRUE(manager->LaunchDownload({"B", "soft"}, 0));
    EXPECT_EQ(StateOf(*manager, "A"), ProductState::DownloadInProgress);
    EXPECT_EQ(StateOf(*manager, "B"), ProductState::WaitingForOtherDownloads);

    ASSERT_TRUE(PumpUntil(
        *manager, [&] { return StateOf(*manager, "A") == ProductState::InstallerAvailable; }));
    // PumpUntil returns as soon as A is available, so B must already have left the queue here.
    // Waiting any longer before this check would hide a start that came one pass late.
    EXPECT_NE(StateOf(*manager, "B"), ProductState::WaitingForOtherDownloads);
    ASSERT_TRUE(PumpUntil(
        *manager, [&] { return StateOf(*manager, "B") == ProductState::InstallerAvailable; }));
    const auto requests = server_->Requests();
    // Taking the description requests away leaves the file requests. The assertion also protects
    // the index below, which needs at least two entries.
    ASSERT_EQ(requests.size() - ApiRequests().size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2].uri, "/files/A.bin");
    EXPECT_EQ(requests.back().uri, "/files/B.bin");
}

// A priority launch overtakes the queue: it stops A, runs C, and A is then requested a second
// time. Slowing A down keeps its 400000 bytes from being finished before C is launched.
TEST_F(Orchestration, PriorityLaunchStopsTheRunningDownloadWhichResumesAfterwards)
{
    const std::string slow = Content(400000, 'a');
    Product("A", slow);
    Product("C", Content(20000, 'c'));
    StartServer();
    server_->AddFault("A.bin", Fault{FaultKind::Throttle, 40000, 1});
    auto manager = MakeManager(Manager::kQueuedDownloads);
    manager->AddProduct(Record("A"));
    manager->AddProduct(Record("C"));

    ASSERT_TRUE(manager->LaunchDownload({"A", "soft"}, 0));
    // Waits until the server has seen the request for A. If C were launched earlier, A might be
    // stopped before it asked for anything, and the order checked at the end would lack its first
    // entry.
    ASSERT_TRUE(PumpUntil(*manager, [&] { return FileRequests("A.bin").size() == 1; }));
    ASSERT_TRUE(manager->LaunchDownload({"C", "soft"}, Manager::kPriority));
    // The transfer itself is asked here, because the stop has to have happened by the time the
    // priority launch returns, before any further pass.
    EXPECT_EQ(manager->GetProductInfo({"A", "soft"}).downloader->Status(),
              Korvane::UpdateManager::DownloadStatus::Stopped);
    EXPECT_EQ(StateOf(*manager, "C"), ProductState::DownloadInProgress);

    ASSERT_TRUE(PumpUntil(
        *manager, [&] { return StateOf(*manager, "C") == ProductState::InstallerAvailable; }));
    // The interrupted product is running again in the pass that completed C, with no new launch
    // from the caller.
    EXPECT_EQ(StateOf(*manager, "A"), ProductState::DownloadInProgress);
    ASSERT_TRUE(PumpUntil(
        *manager, [&] { return StateOf(*manager, "A") == ProductState::InstallerAvailable; }));
    // Comparing the whole content shows that the parts from before and after the interruption join
    // without a gap or an overlap.
    EXPECT_EQ(ReadFile(DownloadPath("A.bin")), slow);
    std::vector<std::string> order;
    for (const auto& request : server_->Requests())
    {
        // With 0 as its position, rfind can match at the start of the string and nowhere else,
        // which makes it a prefix test that skips the description requests.
        if (request.uri.rfind("/files/", 0) == 0)
            order.push_back(request.uri);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"/files/A.bin", "/files/C.bin", "/files/A.bin"}));
}

// A failure has to free the queue just as a success does. A is answered with 404 while B waits
// behind it; B can become available only if the error hands the turn on.
TEST_F(Orchestration, FailedDownloadBecomesAnErrorAndLetsTheNextOneRun)
{
    Product("A", Content(1000, 'a'));
    Product("B", Content(1000, 'b'));
    StartServer();
    server_->AddFault("A.bin", Fault{FaultKind::Status, 404, 0});
    auto manager = MakeManager(Manager::kQueuedDownloads);
    manager->AddProduct(Record("A"));
    manager->AddProduct(Record("B"));
    ASSERT_TRUE(manager->LaunchDownload({"A", "soft"}, 0));
    ASSERT_TRUE(manager->LaunchDownload({"B", "soft"}, 0));

    ASSERT_TRUE(PumpUntil(
        *manager, [&] { return StateOf(*manager, "B") == ProductState::InstallerAvailable; }));
    EXPECT_EQ(StateOf(*manager, "A"), ProductState::DownloadError);
}

// A refused launch must leave no trace in the queue. A is already available, so its launch returns
// false, and B then starts at once and does not wait behind a download that does not exist.
TEST_F(Orchestration, RefusedLaunchDoesNotHoldUpTheQueue)
{
    Product("A", "a");
    Product("B", Content(1000, 'b'));
    StartServer();
    PlaceConfirmedInstaller("A.bin", "a");
    auto manager = MakeManager(Manager::kQueuedDownloads);
    manager->AddProduct(Record("A"));
    manager->AddProduct(Record("B"));

    EXPECT_FALSE(manager->LaunchDownload({"A", "soft"}, 0));
    ASSERT_TRUE(manager->LaunchDownload({"B", "soft"}, 0));
    EXPECT_EQ(StateOf(*manager, "B"), ProductState::DownloadInProgress);
}

// The request in front is refused when it is relaunched after the download
// before it: that refusal must hand the queue on, or nothing behind it runs.
TEST_F(Orchestration, RefusedRelaunchFromTheQueueLetsTheNextOneStart)
{
    // Four requests are queued in the order A, B, DIR, C. A is slowed down so that the file for B
    // can be put in place while B still waits. When A ends, B is refused because it is available,
    // DIR is refused because its address ends in a slash, and C must still be reached.
    Product("A", Content(40000, 'a'));
    Product("B", "b");
    Describe("soft", "DIR", Description("DIR", "1.0", "http://127.0.0.1:1/downloads/"));
    Product("C", Content(1000, 'c'));
    StartServer();
    server_->AddFault("A.bin", Fault{FaultKind::Throttle, 20000, 1});
    auto manager = MakeManager(Manager::kQueuedDownloads);
    for (const char* key : {"A", "B", "DIR", "C"})
    {
        manager->AddProduct(Record(key));
        // DIR is accepted here although it can't be downloaded: behind a running transfer a launch
        // is just queued, and the address is judged when its turn comes.
        ASSERT_TRUE(manager->LaunchDownload({key, "soft"}, 0)) << key;
    }
    // B is available by the time its turn comes; DIR names no file.
    PlaceConfirmedInstaller("B.bin", "b");

    ASSERT_TRUE(PumpUntil(
        *manager, [&] { return StateOf(*manager, "C") == ProductState::InstallerAvailable; }))
        << ProductStateName(StateOf(*manager, "C"));
    EXPECT_EQ(StateOf(*manager, "B"), ProductState::InstallerAvailable);
    EXPECT_EQ(StateOf(*manager, "DIR"), ProductState::UpdateNeeded);
    // No request for B shows that the installer placed meanwhile was noticed before anything was
    // sent.
    EXPECT_TRUE(FileRequests("B.bin").empty());

    // A later launch of a refused product is not left waiting either.
    EXPECT_FALSE(manager->LaunchDownload({"DIR", "soft"}, 0));
    // The queue is empty by now, so this launch is refused directly. Had the earlier refusal left
    // the queue marked as busy, DIR would be waiting for a download that never ends.
    EXPECT_NE(StateOf(*manager, "DIR"), ProductState::WaitingForOtherDownloads);
}

// A corrupt partial file fails its checksum once resumed; resuming it again
// would fail again, at every launch. The next launch starts from nothing.
TEST_F(Orchestration, LaunchAfterAFailedDownloadStartsAgainFromTheFirstByte)
{
    const std::string content = Content(100000, 'a');
    Product("A", content);
    StartServer();
    boost::filesystem::create_directories(Downloads());
    // The partial file has a plausible length, but its bytes are wrong: 60000 times 'x', which
    // does not occur in the content served. It has no confirmation, so it is taken for a paused
    // download.
    WriteFile(DownloadPath("A.bin"), std::string(60000, 'x'));
    auto manager = MakeManager();
    manager->AddProduct(Record("A"));
    ASSERT_EQ(StateOf(*manager, "A"), ProductState::DownloadPaused);

    ASSERT_TRUE(manager->LaunchDownload({"A", "soft"}, 0));
    ASSERT_TRUE(
        PumpUntil(*manager, [&] { return StateOf(*manager, "A") == ProductState::DownloadError; }));
    // The resumed transfer goes back 32768 bytes from the end of the partial file: 60000 - 32768 =
    // 27232. The first 27232 bytes stay wrong, so the complete file fails its check.
    EXPECT_EQ(FileRequests("A.bin").back().Header("Range"), "bytes=27232-");
    // Asking the server again re-evaluates the product; the error stays.
    ASSERT_TRUE(manager->RefreshProduct({"A", "soft"}));
    EXPECT_EQ(StateOf(*manager, "A"), ProductState::DownloadError);

    ASSERT_TRUE(manager->LaunchDownload({"A", "soft"}, 0));
    ASSERT_TRUE(PumpUntil(
        *manager, [&] { return StateOf(*manager, "A") == ProductState::InstallerAvailable; }));
    EXPECT_EQ(FileRequests("A.bin").size(), 2u);
    // Header gives an empty string for a header that was not sent: the second request asks for the
    // whole file, and the comparison below shows that none of the wrong bytes survived.
    EXPECT_EQ(FileRequests("A.bin").back().Header("Range"), "");
    EXPECT_EQ(ReadFile(DownloadPath("A.bin")), content);
}

// The four operations that take an identity return false for an unknown product and log which of
// them was attempted; they do not throw, unlike GetProductInfo.
TEST_F(Orchestration, UnregisteredProductsAreRefused)
{
    StartServer();
    LogCapture log;
    auto manager = MakeManager();
    const ProductIdentity ghost{"GHOST", "soft"};
    EXPECT_FALSE(manager->LaunchDownload(ghost, 0));
    EXPECT_FALSE(manager->StopDownload(ghost));
    EXPECT_FALSE(manager->CancelDownload(ghost));
    EXPECT_FALSE(manager->LaunchInstall(ghost, true, "", ""));
    for (const char* line : {"Could not find product info for GHOST while launching download",
                             "Could not find product info for GHOST while stopping download",
                             "Could not cancel download for GHOST: product info not found",
                             "Could not find product info for GHOST while launching install"})
        EXPECT_TRUE(log.Contains(line)) << line;
}

// Sets each state by hand and runs two passes, to separate the states a pass leaves alone, those
// it reports again each time and those it evaluates afresh. One product serves all the cases,
// since each case overwrites the state the previous one left.
TEST_F(Orchestration, UpdatePassActsOnEachState)
{
    Product("P", "p");
    StartServer();
    LogCapture log;
    auto manager = MakeManager();
    manager->AddProduct(Record("P"));
    EventRecorder recorder(*manager);
    // This is a reference into the manager's own record, so SetState below changes what the next
    // pass sees. A copy would leave the manager untouched.
    Korvane::UpdateManager::Installer& installer = manager->GetProductInfo({"P", "soft"}).installer;

    // One starting state, the state expected after two passes, and the number of change events
    // they cause together. A count of 2 means one report per pass; 1 means that the first pass
    // changed the state and the second found nothing left to do.
    struct Case
    {
        ProductState state;
        ProductState after;
        size_t changeEvents;  // over two passes
    };
    const Case cases[] = {
        {ProductState::Unknown, ProductState::Unknown, 0},
        {ProductState::UpToDate, ProductState::UpToDate, 0},
        {ProductState::UpdateNeeded, ProductState::UpdateNeeded, 0},
        {ProductState::WaitingForOtherDownloads, ProductState::WaitingForOtherDownloads, 0},
        {ProductState::DownloadError, ProductState::DownloadError, 0},
        {ProductState::Error, ProductState::Error, 0},
        {ProductState::InstallComplete, ProductState::InstallComplete, 2},
        {ProductState::UninstallComplete, ProductState::UninstallComplete, 2},
        // Evaluated again: without a file the product needs the update.
        {ProductState::DownloadPaused, ProductState::UpdateNeeded, 1},
        {ProductState::DownloadInterrupted, ProductState::UpdateNeeded, 1},
        {ProductState::InstallerAvailable, ProductState::UpdateNeeded, 1},
        // Nothing started: no status to act on.
        {ProductState::DownloadInProgress, ProductState::DownloadInProgress, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ProductStateName(c.state));
        installer.SetState(c.state);
        // Cleared after the state is set, so that the count covers what the two passes do and
        // nothing earlier.
        recorder.events.clear();
        manager->Update();
        manager->Update();
        EXPECT_EQ(installer.GetState(), c.after);
        EXPECT_EQ(recorder.events.size(), c.changeEvents);
        // Together with the total above, this shows that the passes fired no event other than the
        // expected change.
        EXPECT_EQ(recorder.Count("changed P " + ProductStateName(c.after)), c.changeEvents);
    }
    EXPECT_TRUE(
        log.Contains("State for product P (soft) switch from installer available to "
                     "update needed"));
}

// Follows one file through interruption, stop, resumption and cancellation. Stopping keeps the
// partial file so that the next launch can continue it, while cancelling removes the file and its
// confirmation.
TEST_F(Orchestration, StopKeepsTheFileAndTurnsAnInterruptedDownloadIntoAPausedOne)
{
    Product("P", Content(300000, 'p'));
    StartServer();
    server_->AddFault("P.bin", Fault{FaultKind::DropAfter, 100000, 1});
    auto manager = MakeManager();
    manager->AddProduct(Record("P"));
    EventRecorder recorder(*manager);
    ASSERT_TRUE(manager->LaunchDownload({"P", "soft"}, 0));
    ASSERT_TRUE(PumpUntil(
        *manager, [&] { return StateOf(*manager, "P") == ProductState::DownloadInterrupted; }));
    // The interruption is reported with the share of the file that arrived.
    ASSERT_EQ(recorder.Count("progress P interrupted"), 1u);
    EXPECT_TRUE(recorder.progress.back().interrupted);
    EXPECT_FALSE(recorder.progress.back().complete);
    // The connection drops after 100000 of 300000 bytes, so the share reported is about 0.333. The
    // tolerance of 0.01 allows for 3000 bytes more or less.
    EXPECT_NEAR(recorder.progress.back().progress, 100000.0 / 300000.0, 0.01);

    ASSERT_TRUE(manager->StopDownload({"P", "soft"}));
    EXPECT_EQ(StateOf(*manager, "P"), ProductState::DownloadPaused);
    EXPECT_GT(boost::filesystem::file_size(DownloadPath("P.bin")), 0u);

    ASSERT_TRUE(manager->LaunchDownload({"P", "soft"}, 0));
    ASSERT_TRUE(PumpUntil(
        *manager, [&] { return StateOf(*manager, "P") == ProductState::InstallerAvailable; }));
    ASSERT_EQ(FileRequests("P.bin").size(), 2u);
    // The second request carries a Range header: the bytes that arrived before the drop are used
    // and not fetched again.
    EXPECT_TRUE(FileRequests("P.bin")[1].HasHeader("Range"));

    ASSERT_TRUE(manager->CancelDownload({"P", "soft"}));
    EXPECT_FALSE(boost::filesystem::exists(DownloadPath("P.bin")));
    EXPECT_FALSE(boost::filesystem::exists(DownloadPath("P.bin.confirm")));
    // With both files gone, the product is back where it was before the first launch.
    EXPECT_EQ(StateOf(*manager, "P"), ProductState::UpdateNeeded);
}

// A description that moved to another installer while the old one was being
// downloaded is taken up once that download ends.
TEST_F(Orchestration, PermalinkChangedDuringTheDownloadIsTakenUpWhenItEnds)
{
    // The server gets a second set of files, chosen by the value "beta" in a request header.
    // Changing the request parameters later makes the same server describe version 2.0 with
    // another installer.
    const std::string beta = root_ / "beta";
    Product("P", "one");
    Serve("P_2.bin", "two", beta);
    Describe("soft", "P", Description("P", "2.0", "P_2.bin"), beta);
    StartServer({{"beta", beta}});
    auto manager = MakeManager();
    manager->AddProduct(Record("P"));
    ASSERT_TRUE(manager->LaunchDownload({"P", "soft"}, 0));
    manager->SetRequestParameters({{"Kor-Affinity", "beta"}});
    ASSERT_TRUE(manager->RefreshProduct({"P", "soft"}));
    const ProductInfo& info = manager->GetProductInfo({"P", "soft"});
    // The refresh has already brought the new description, but the installer keeps the old path
    // while its transfer runs. Switching now would attach the incoming bytes to the wrong file
    // name.
    ASSERT_EQ(info.installer.GetInstallerFile(), DownloadPath("P.bin"));

    ASSERT_TRUE(PumpUntil(
        *manager, [&] { return StateOf(*manager, "P") != ProductState::DownloadInProgress; }));
    EXPECT_EQ(ReadFile(DownloadPath("P.bin")), "one");
    EXPECT_EQ(info.installer.GetInstallerFile(), DownloadPath("P_2.bin"));
    // The old file was completed, yet the product needs an update: its installer is now P_2.bin,
    // which has not been downloaded.
    EXPECT_EQ(StateOf(*manager, "P"), ProductState::UpdateNeeded);
    // One description request from adding the product, one from the refresh, and a third when the
    // download ends and the product is evaluated anew.
    EXPECT_EQ(ApiRequests().size(), 3u);
}

// The manager's end waits for the install thread: it must not release the
// records that an installation under way still works on.
TEST_F(Orchestration, DestructionStopsTheInstallThreadFirst)
{
    StartServer();
    auto manager = MakeManager();
    // The gate keeps the install thread busy with a job that can't end until Release is called,
    // which makes the order of events certain.
    WorkerGate gate(root_ / "gate.zip");
    ASSERT_TRUE(Korvane::UpdateManager::InstallThread::GetInstance()->Push(gate.Record()));
    // Without this wait the manager could be destroyed before the thread had picked up the job,
    // and there would be nothing to wait for.
    ASSERT_TRUE(gate.WaitUntilHeld());

    // The destructor blocks, so it runs on another thread while this one watches it and opens the
    // gate. Called directly, it would wait for a release that could not come.
    auto destroyed = std::async(std::launch::async, [&] { manager.reset(); });
    // Still not finished after 300 ms: the destructor is waiting for the held job.
    EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    gate.Release();
    destroyed.wait();
    // Once the manager is gone, the job must no longer be under way.
    EXPECT_NE(gate.Record()->GetState(), ProductState::InstallInProgress);
}

// An address ending in a slash gives no file name to store under. Even a restart, which may
// replace an existing installer, is refused before anything is written to the download folder.
TEST_F(Orchestration, DownloadAddressThatNamesNoFileIsRefused)
{
    Describe("soft", "DIR", Description("DIR", "1.0", "http://127.0.0.1:1/downloads/"));
    StartServer();
    LogCapture log;
    auto manager = MakeManager();
    manager->AddProduct(Record("DIR"));

    EXPECT_FALSE(manager->LaunchDownload({"DIR", "soft"}, Manager::kRestart));
    EXPECT_TRUE(
        log.Contains("Can't launch download for DIR (soft/DIR): the download address "
                     "names no file: http://127.0.0.1:1/downloads/"))
        << log.Text();
    EXPECT_EQ(StateOf(*manager, "DIR"), ProductState::UpdateNeeded);
    EXPECT_TRUE(boost::filesystem::is_empty(Downloads()));
}

namespace
{
// Products delivered in pieces. A piece is installed when its information
// file (below the product's preferences folder, or the shared folder) holds
// its hash.
class ComponentOrchestration : public Orchestration
{
protected:
    // Writes one element of the "components" list. The kind is also the name of the information
    // file: kind "core" is looked up in core.info.
    static std::string Piece(const std::string& file, const std::string& hash,
                             const std::string& kind)
    {
        return "{\"permalink\": \"" + file + "\", \"hash\": \"" + hash + "\", \"kind\": \"" + kind +
               "\"}";
    }

    // Describes a product as a whole installer plus its pieces. The order of the pieces is kept,
    // so the tests can find them by index in GetComponents. The extra text begins with a comma
    // because it follows the other members of the description.
    void Kit(const std::string& key, const std::vector<std::string>& pieces)
    {
        std::string list;
        for (const std::string& piece : pieces)
            list += (list.empty() ? "" : ",") + piece;
        Describe("soft", key,
                 Description(key, "5.0", "http://127.0.0.1:1/whole.dmg",
                             ", \"components\": [" + list + "]"));
    }

    // Marks a piece as installed for one product. The hash belongs on the second line of the file,
    // after a line for the version. The tests write it before the product is added, so that the
    // first evaluation finds it.
    void Installed(const std::string& key, const std::string& kind, const std::string& hash)
    {
        WriteWithFolders(root_ / ("prefs-" + key + "/Install/" + kind + ".info"),
                         "v\n" + hash + "\n");
    }

    // Pieces are handled one by one only for silent installations.
    void AddSilent(Manager& manager, const std::string& key)
    {
        ProductRecord record = Record(key);
        // The preferences folder is the one that holds this settings file, so its Install
        // subfolder is where Installed puts the information files.
        record.prefsPath = root_ / ("prefs-" + key + "/settings.plist");
        manager.AddProduct(record);
        // The installer exists only once the product is registered, which is why this follows
        // AddProduct.
        manager.GetProductInfo({key, "soft"}).installer.SetSilent(true);
    }
};
}  // namespace

// Of three pieces, one is already installed and must not be requested; the other two are
// downloaded, and each gets a confirmation with its own checksum and extension.
TEST_F(ComponentOrchestration, EachDownloadedPieceGetsItsOwnConfirmation)
{
    const std::string first = Content(45000, 'f');
    const std::string second = Content(38000, 's');
    Serve("part1.zip", first);
    Serve("part2.bin", second);
    Kit("KIT", {Piece("core.zip", "h-core", "core"), Piece("part1.zip", "h-1", "one"),
                Piece("part2.bin", "h-2", "two")});
    Serve("core.zip", "core");
    StartServer();
    // The server proposes another file name for this piece. The extension in the confirmation
    // follows that name, ".pkg", while the file on disk keeps the name from its address,
    // part2.bin.
    server_->SetContentDisposition("part2.bin", "attachment; filename=\"part2.pkg\"");
    Installed("KIT", "core", "h-core");
    auto manager = MakeManager();
    AddSilent(*manager, "KIT");

    ASSERT_TRUE(manager->LaunchDownload({"KIT", "soft"}, 0));
    ASSERT_TRUE(PumpUntil(
        *manager, [&] { return StateOf(*manager, "KIT") == ProductState::InstallerAvailable; }));

    const std::string one = ReadFile(DownloadPath("part1.zip.confirm"));
    const std::string two = ReadFile(DownloadPath("part2.bin.confirm"));
    EXPECT_NE(one.find("\"extension\": \".zip\""), std::string::npos) << one;
    EXPECT_NE(one.find(Md5Of(DownloadPath("part1.zip"))), std::string::npos) << one;
    EXPECT_NE(two.find("\"extension\": \".pkg\""), std::string::npos) << two;
    EXPECT_NE(two.find(Md5Of(DownloadPath("part2.bin"))), std::string::npos) << two;
    EXPECT_EQ(ReadFile(DownloadPath("part2.bin")), second);
    EXPECT_TRUE(FileRequests("core.zip").empty());
    const auto& entries = manager->GetProductInfo({"KIT", "soft"}).installer.GetComponents();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].GetState(), ProductState::UpToDate);
    EXPECT_EQ(entries[1].GetState(), ProductState::InstallerAvailable);
    EXPECT_EQ(entries[2].GetState(), ProductState::InstallerAvailable);
}

// KA and KB both need the piece "common". Once KA has downloaded it, KB fetches just its own piece
// when its turn comes.
TEST_F(ComponentOrchestration, SharedPieceSparesTheDownloadOfTheNextQueuedProduct)
{
    Serve("common.zip", Content(30000, 'c'));
    Serve("own-b.zip", Content(20000, 'b'));
    Serve("base.zip", "base");
    Kit("KA", {Piece("base.zip", "h-base-a", "base-a"), Piece("common.zip", "h-common", "common")});
    Kit("KB", {Piece("base.zip", "h-base-b", "base-b"), Piece("common.zip", "h-common", "common"),
               Piece("own-b.zip", "h-own-b", "own-b")});
    StartServer();
    Installed("KA", "base-a", "h-base-a");
    Installed("KB", "base-b", "h-base-b");
    // A record in the shared folder makes "common" a shared piece, and its outdated hash makes it
    // one that still has to be fetched.
    WriteWithFolders(root_ / "shared/Install/common.info", "v\nh-common-old\n");
    auto manager = MakeManager(Manager::kQueuedDownloads);
    AddSilent(*manager, "KA");
    AddSilent(*manager, "KB");

    ASSERT_TRUE(manager->LaunchDownload({"KA", "soft"}, 0));
    ASSERT_TRUE(manager->LaunchDownload({"KB", "soft"}, 0));
    ASSERT_EQ(StateOf(*manager, "KB"), ProductState::WaitingForOtherDownloads);
    ASSERT_TRUE(PumpUntil(
        *manager, [&] { return StateOf(*manager, "KB") == ProductState::InstallerAvailable; }));

    EXPECT_EQ(FileRequests("common.zip").size(), 1u);
    EXPECT_EQ(FileRequests("own-b.zip").size(), 1u);
    const auto& b = manager->GetProductInfo({"KB", "soft"}).installer;
    // KB notes the hash it left to the other product, and counts the piece as up to date although
    // nothing has been installed yet.
    EXPECT_EQ(b.GetSharedHashes(), std::vector<std::string>{"h-common"});
    EXPECT_EQ(b.GetComponents()[1].GetState(), ProductState::UpToDate);
    // The product that brought the piece still has to install it.
    const auto& a = manager->GetProductInfo({"KA", "soft"}).installer;
    EXPECT_TRUE(a.GetSharedHashes().empty());
    EXPECT_EQ(a.GetComponents()[1].GetState(), ProductState::InstallerAvailable);
}

// When the installed hash of each piece matches, a launch has nothing to do: it returns false,
// logs the reason and leaves the state alone.
TEST_F(ComponentOrchestration, NothingToFetchWhenEveryPieceIsInstalled)
{
    Serve("core.zip", "core");
    Kit("KIT", {Piece("core.zip", "h-core", "core")});
    StartServer();
    Installed("KIT", "core", "h-core");
    LogCapture log;
    auto manager = MakeManager();
    AddSilent(*manager, "KIT");
    const ProductState before = StateOf(*manager, "KIT");

    EXPECT_FALSE(manager->LaunchDownload({"KIT", "soft"}, 0));
    EXPECT_TRUE(log.Contains(
        "Can't start downloading components for product KIT: no components to install.'"));
    EXPECT_EQ(StateOf(*manager, "KIT"), before);
    EXPECT_TRUE(FileRequests("core.zip").empty());
}
