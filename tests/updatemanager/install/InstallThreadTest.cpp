// The install thread's two rings and its life: bounded pending and completed
// rings, records passed through untouched, prompt destruction when idle. The
// worker is held inside a command by a named pipe where a test needs it still.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "support/CapturedLog.h"
#include "support/InstallWorker.h"
#include "support/TestSupport.h"
#include "updatemanager/install/InstallThread.h"
#include "updatemanager/install/Installer.h"

using namespace Korvane::UpdateManager;
namespace kt = Korvane::Test;

namespace
{
// Holds for the pending and the completed ring alike; it is 128, and tests use one record more to
// reach the limit.
constexpr size_t kCapacity = InstallThread::kRingCapacity;

// Records in the given state whose installer files do not exist.
std::vector<std::unique_ptr<Installer>> Records(size_t count, ProductState state,
                                                const kt::TempDir& dir)
{
    // The rings hand out plain pointers, so each record lives in its own allocation, and its
    // address stays valid when the vector grows or is moved out of this function.
    std::vector<std::unique_ptr<Installer>> records;
    for (size_t i = 0; i < count; ++i)
    {
        auto record = std::make_unique<Installer>();
        // The numbered names, missing_0.dmg up to missing_128.dmg for a full ring plus one, let
        // log lines and failure messages tell the records apart.
        record->SetUrlAndInstallerFile("", dir / ("missing_" + std::to_string(i) + ".dmg"));
        record->SetState(state);
        records.push_back(std::move(record));
    }
    return records;
}
}  // namespace

// Push answers false for null and stays silent, unlike the refusal of a full ring, which is
// logged. Nothing may turn up in the completed ring either.
TEST(InstallThread, RefusesANullRecordWithoutALogLine)
{
    kt::CapturedLog log({"install"});
    kt::InstallThreadScope scope;
    EXPECT_FALSE(InstallThread::GetInstance()->Push(nullptr));
    EXPECT_FALSE(log.Contains("failed to be pushed"));
    EXPECT_FALSE(InstallThread::GetInstance()->AnyCompleted());
    EXPECT_EQ(InstallThread::GetInstance()->TakeCompleted(), nullptr);
}

TEST(InstallThread, PendingRingTakes128AndRefusesThe129th)
{
    kt::CapturedLog log({"install"});
    kt::TempDir dir;
    // Already in a final state, so once the gate opens the worker passes the records through
    // without trying to install them.
    auto records = Records(kCapacity + 1, ProductState::InstallComplete, dir);
    // Declared after the records and so destroyed before them; the worker holds pointers to them.
    kt::InstallThreadScope scope;
    kt::WorkerGate gate(dir / "gate.zip");
    InstallThread* thread = InstallThread::GetInstance();
    ASSERT_TRUE(thread->Push(gate.Record()));
    // The worker must have taken the gate's record out of the ring first. Otherwise that record
    // could still fill a slot and the 128th push below would fail.
    ASSERT_TRUE(gate.WaitUntilHeld());

    for (size_t i = 0; i < kCapacity; ++i)
        ASSERT_TRUE(thread->Push(records[i].get())) << "push " << i;
    // Index 128 is the 129th record. With the worker held, no slot can become free in the
    // meantime.
    EXPECT_FALSE(thread->Push(records[kCapacity].get()));
    EXPECT_TRUE(log.HasLine("install", "error",
                            "Installer command for " + records[kCapacity]->GetInstallerFile() +
                                " failed to be pushed in the queue."))
        << log.Text();
    EXPECT_FALSE(log.Contains("Installer command for " + records[0]->GetInstallerFile() + " "));

    gate.Release();
    // Waits until the worker is done with the gate's record before the gate is destroyed at the
    // end of the test.
    ASSERT_TRUE(kt::WaitWhileState(*gate.Record(), ProductState::InstallInProgress));
}

TEST(InstallThread, FullCompletedRingDropsTheExtraRecordAndKeepsTheFirstInOrder)
{
    kt::TempDir dir;
    // The installer files are missing, so each command ends quickly in UpdateNeeded, a state that
    // shows the worker has handled the record.
    auto records = Records(kCapacity + 1, ProductState::InstallInProgress, dir);
    kt::InstallThreadScope scope;
    InstallThread* thread = InstallThread::GetInstance();
    for (auto& record : records)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The pending ring can be full while the worker catches up with 129 records, so a refused
        // push is tried again, for up to 30 seconds per record.
        while (!thread->Push(record.get()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(kt::WaitWhileState(*records.back(), ProductState::InstallInProgress));
    // Once the worker waits at the gate it has finished with every record
    // before it, including the attempt to complete the last one.
    kt::WorkerGate gate(dir / "gate.zip");
    ASSERT_TRUE(thread->Push(gate.Record()));
    ASSERT_TRUE(gate.WaitUntilHeld());

    ASSERT_TRUE(thread->AnyCompleted());
    // Nothing is taken until now, so the first 128 records fill the completed ring and the last
    // finds no room. The gate's own record is still held and cannot appear here.
    for (size_t i = 0; i < kCapacity; ++i)
        ASSERT_EQ(thread->TakeCompleted(), records[i].get()) << "completed record " << i;
    EXPECT_FALSE(thread->AnyCompleted());
    EXPECT_EQ(thread->TakeCompleted(), nullptr);
    // Includes the dropped record: its command was carried out, and only its place in the
    // completed ring was lost.
    for (const auto& record : records)
        EXPECT_EQ(record->GetState(), ProductState::UpdateNeeded) << record->GetInstallerFile();

    gate.Release();
    ASSERT_TRUE(kt::WaitWhileState(*gate.Record(), ProductState::InstallInProgress));
}

// None of these states is a command in progress, so the worker must return the records in the
// order pushed without changing them, even though their files are missing.
TEST(InstallThread, RecordsInOtherStatesComeBackUntouched)
{
    kt::TempDir dir;
    const ProductState states[] = {ProductState::InstallComplete, ProductState::InstallerAvailable,
                                   ProductState::UpToDate, ProductState::Error};
    std::vector<std::unique_ptr<Installer>> records;
    kt::InstallThreadScope scope;
    InstallThread* thread = InstallThread::GetInstance();
    for (ProductState state : states)
    {
        records.push_back(std::move(Records(1, state, dir).front()));
        ASSERT_TRUE(thread->Push(records.back().get()));
    }
    for (size_t i = 0; i < records.size(); ++i)
    {
        Installer* completed = nullptr;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // TakeCompleted returns null while the ring is empty, so it is polled until the record
        // arrives or 30 seconds have passed.
        while (!(completed = thread->TakeCompleted()) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(completed, records[i].get());
        EXPECT_EQ(completed->GetState(), states[i]);
    }
}

// Uses the record's own Install instead of Push. The change from InstallInProgress to UpdateNeeded
// shows that the worker received the record and found its file missing.
TEST(InstallThread, InstallHandsTheRecordToTheSingleWorker)
{
    kt::TempDir dir;
    kt::InstallThreadScope scope;
    auto record = std::move(Records(1, ProductState::InstallInProgress, dir).front());
    ASSERT_TRUE(record->Install());
    ASSERT_TRUE(kt::WaitWhileState(*record, ProductState::InstallInProgress));
    EXPECT_EQ(record->GetState(), ProductState::UpdateNeeded);
}

TEST(InstallThread, DestroyingAnIdleThreadReturnsAndStopsTheWorker)
{
    kt::CapturedLog log({"install"});
    // The first call creates the instance and starts its worker. No InstallThreadScope is used, as
    // the test destroys the instance itself.
    InstallThread::GetInstance();
    // Gives the worker time to start, find its ring empty and go to sleep, so that the destruction
    // really meets an idle thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The idle worker sleeps half a second between looks at its ring; the
    // bound is generous so that only a worker that keeps sleeping fails it.
    auto destroyed = std::async(std::launch::async, [] { InstallThread::DestroyInstance(); });
    EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    // After a timeout above, this still waits for the destruction to end, so the log is not read
    // while the thread is being torn down.
    destroyed.wait();
    EXPECT_TRUE(log.HasLine("install", "info", "Start install thread")) << log.Text();
}
