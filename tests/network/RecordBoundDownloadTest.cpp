// Downloads that a release record binds (a SHA-256 and an exact size): the
// recorded image passes; an image that differs from the record by a byte or
// by its length, or a server that sends without end, fails with the file
// removed and never a byte past the recorded size on disk; kept bytes of a
// resume are hashed; a transfer slower than the minimum rate counts as
// interrupted and is resumed.
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include "NetworkTestSupport.h"
#include "basictools/FailureTexts.h"
#include "network/BackgroundDownloader.h"

namespace Korvane::Test
{
namespace
{
using Tools::FaultKind;
using UpdateManager::BackgroundDownloader;
using UpdateManager::DownloadStatus;
namespace fs = boost::filesystem;

// A worker that does not end by then fails the test instead of hanging it
// (an endless body with a broken limit would fill the disk: it is throttled
// to keep that small).
constexpr auto kDeadline = std::chrono::seconds(20);

class RecordBoundDownloadTest : public ServerFixture
{
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        StartServer();
        path_ = *folder_ / "setup.dmg";
    }

    // The installer as its release record describes it.
    BackgroundDownloader::Data Recorded(bool withMd5 = true) const
    {
        BackgroundDownloader::Data data;
        data.url = FileUrl("setup.dmg");
        data.path = path_;
        data.checksum = withMd5 ? Md5Of(installer_) : "";
        data.sha256 = Sha256Of(installer_);
        data.expectedSize = static_cast<int64_t>(InstallerSize);
        return data;
    }

    DownloadStatus Run(BackgroundDownloader& downloader, const BackgroundDownloader::Data& data)
    {
        downloader.StartDownload(data, true);
        return WaitForEnd(downloader);
    }

    DownloadStatus WaitForEnd(BackgroundDownloader& downloader)
    {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < end)
        {
            const DownloadStatus status = downloader.Status();
            if (status != DownloadStatus::Idle && status != DownloadStatus::Running)
                return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        downloader.Stop(true);
        ADD_FAILURE() << "the download did not end";
        return downloader.Status();
    }

    // The download file made beforehand, empty, with a second name: what
    // the downloader wrote stays readable there after it removed the file.
    std::string Witness()
    {
        WriteFile(path_, "");
        const std::string witness = *folder_ / "witness";
        EXPECT_EQ(::link(path_.c_str(), witness.c_str()), 0);
        return witness;
    }

    void Serve(const std::string& content) { WriteFile(CatalogFile("files/setup.dmg"), content); }

    std::string path_;
};

TEST_F(RecordBoundDownloadTest, TheRecordedImagePasses)
{
    for (const bool withMd5 : {true, false})
    {
        SCOPED_TRACE(withMd5 ? "MD5 and SHA-256" : "SHA-256 alone");
        fs::remove(path_);
        BackgroundDownloader downloader;
        ASSERT_EQ(Run(downloader, Recorded(withMd5)), DownloadStatus::Finished);
        EXPECT_EQ(ReadFile(path_), installer_);
        EXPECT_EQ(downloader.Sha256(), Sha256Of(installer_));
        EXPECT_EQ(downloader.Checksum(), withMd5 ? Md5Of(installer_) : "");
        EXPECT_EQ(downloader.FailureReason(), "");
    }
}

TEST_F(RecordBoundDownloadTest, AnImageOtherThanTheRecordedOneFailsAndIsRemoved)
{
    const std::string url = FileUrl("setup.dmg");
    std::string changed = installer_;
    changed[150000] = static_cast<char>(changed[150000] ^ 1);
    const std::string longer = installer_ + "x";
    const std::string shorter = installer_.substr(0, InstallerSize - 1);
    const struct
    {
        const char* name;
        std::string served;
        std::vector<FaultKind> faults;
        std::string reason;
        std::string written;  // what reached the file before it was removed
    } cases[] = {
        {"one byte different",
         changed,
         {},
         "the downloaded file " + path_ + " from " + url + " has SHA-256 " + Sha256Of(changed) +
             ", not " + Sha256Of(installer_) + " as its release record says",
         changed},
        {"one byte longer",
         longer,
         {},
         url + " announces 300001 bytes, more than the 300000 bytes the release record gives",
         ""},
        {"one byte longer, no length",
         longer,
         {FaultKind::NoLength},
         url + " sent more than the 300000 bytes the release record gives",
         installer_},
        {"one byte shorter",
         shorter,
         {},
         "the downloaded file " + path_ + " from " + url +
             " has 299999 bytes, not 300000 as its release record says",
         shorter},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(*folder_ / "witness");
        const std::string witness = Witness();
        Serve(c.served);
        for (const FaultKind kind : c.faults)
            AddFault("setup.dmg", kind);
        BackgroundDownloader downloader;
        EXPECT_EQ(Run(downloader, Recorded()), DownloadStatus::Failed);
        EXPECT_EQ(downloader.FailureReason(), c.reason);
        EXPECT_FALSE(fs::exists(path_));
        EXPECT_TRUE(ReadFile(witness) == c.written);
        EXPECT_TRUE(log_->Contains("Removed the unverified \"" + path_ + "\""));
    }
}

// Without a length, a body that ends early looks like a connection that
// broke off: it is kept and resumed, as without a record.
TEST_F(RecordBoundDownloadTest, AShortBodyWithoutALengthIsResumed)
{
    Serve(installer_.substr(0, InstallerSize - 1));
    AddFault("setup.dmg", FaultKind::NoLength);
    BackgroundDownloader downloader;
    EXPECT_EQ(Run(downloader, Recorded()), DownloadStatus::Interrupted);
    EXPECT_EQ(ReadFile(path_), installer_.substr(0, InstallerSize - 1));
}

// The server goes on sending after the image. Bytes on disk (seen through
// a second name of the file) never pass the recorded size; a server that
// announces the size and then sends more is read only as far as it
// announced.
TEST_F(RecordBoundDownloadTest, AnEndlessBodyIsStoppedAtTheRecordedSize)
{
    const std::string url = FileUrl("setup.dmg");
    const struct
    {
        const char* name;
        std::optional<int64_t> announced;
        bool bound;
        DownloadStatus expected;
        std::string reason;
        std::string written;
    } cases[] = {
        {"no length", std::nullopt, true, DownloadStatus::Failed,
         url + " sent more than the 300000 bytes the release record gives", installer_},
        {"a length far beyond the record", int64_t(1) << 40, true, DownloadStatus::Failed,
         url +
             " announces 1099511627776 bytes, more than the 300000 bytes the release record gives",
         ""},
        {"the recorded length, then more", 300000, true, DownloadStatus::Finished, "", installer_},
        {"the same without a record", 300000, false, DownloadStatus::Finished, "", installer_},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(*folder_ / "witness");
        const std::string witness = Witness();
        AddFault("setup.dmg", FaultKind::Endless);
        AddFault("setup.dmg", FaultKind::Throttle, 2000000);
        if (c.announced)
            AddFault("setup.dmg", FaultKind::WrongLength, *c.announced);
        auto data = Recorded();
        if (!c.bound)
            data.sha256.clear();
        BackgroundDownloader downloader;
        EXPECT_EQ(Run(downloader, data), c.expected);
        EXPECT_EQ(downloader.FailureReason(), c.reason);
        EXPECT_EQ(fs::exists(path_), c.expected == DownloadStatus::Finished);
        EXPECT_EQ(fs::file_size(witness), c.written.size());
        EXPECT_TRUE(ReadFile(witness) == c.written);
    }
}

// The bytes kept from an earlier attempt are part of the digest: a damaged
// kept byte fails the record (no MD5 here to catch it instead), a kept
// file longer than the record is not resumed at all.
TEST_F(RecordBoundDownloadTest, KeptBytesOfAResumeAreHashed)
{
    std::string damaged = installer_.substr(0, 100000);
    damaged[10] = static_cast<char>(damaged[10] ^ 0xff);
    std::string damagedWhole = installer_;
    damagedWhole[10] = damaged[10];
    const struct
    {
        const char* name;
        std::string kept;
        DownloadStatus expected;
        std::string range;
        std::string reason;
    } cases[] = {
        {"kept bytes as recorded", installer_.substr(0, 100000), DownloadStatus::Finished,
         "bytes=67232-", ""},
        {"a kept byte damaged", damaged, DownloadStatus::Failed, "bytes=67232-",
         "the downloaded file " + path_ + " from " + FileUrl("setup.dmg") + " has SHA-256 " +
             Sha256Of(damagedWhole) + ", not " + Sha256Of(installer_) +
             " as its release record says"},
        {"kept file longer than the record", installer_ + "tail", DownloadStatus::Finished, "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteFile(path_, c.kept);
        BackgroundDownloader downloader;
        EXPECT_EQ(Run(downloader, Recorded(false)), c.expected);
        EXPECT_EQ(server_->Requests().back().Header("Range"), c.range);
        EXPECT_EQ(downloader.FailureReason(), c.reason);
        if (c.expected == DownloadStatus::Finished)
        {
            EXPECT_EQ(ReadFile(path_), installer_);
            EXPECT_EQ(downloader.Sha256(), Sha256Of(installer_));
        }
        else
        {
            EXPECT_FALSE(fs::exists(path_));
        }
    }
}

// A byte that another writer changes behind the download leaves the streamed
// digest unusable: the file is read once more, and its SHA-256 is the
// verdict.
TEST_F(RecordBoundDownloadTest, AFileChangedOnDiskIsJudgedByAFullReading)
{
    const std::string content = MakeContent(2000000, 9);
    WriteFile(CatalogFile("files/large.dmg"), content);
    AddFault("large.dmg", FaultKind::Throttle, 1000000);
    auto data = Recorded(false);
    data.url = FileUrl("large.dmg");
    data.sha256 = Sha256Of(content);
    data.expectedSize = static_cast<int64_t>(content.size());
    const std::string witness = Witness();
    BackgroundDownloader downloader;
    downloader.StartDownload(data, true);
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (downloader.Progress() < 0.5 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        std::fstream other(path_, std::ios::in | std::ios::out | std::ios::binary);
        other.seekp(10);
        other.put(static_cast<char>(content[10] ^ 0xff));
    }
    ASSERT_EQ(WaitForEnd(downloader), DownloadStatus::Failed);
    const std::string changed = ReadFile(witness);
    ASSERT_EQ(changed.size(), content.size());
    EXPECT_EQ(downloader.Sha256(), Sha256Of(changed));
    EXPECT_EQ(downloader.FailureReason(),
              "the downloaded file " + path_ + " from " + FileUrl("large.dmg") + " has SHA-256 " +
                  Sha256Of(changed) + ", not " + Sha256Of(content) + " as its release record says");
    EXPECT_FALSE(fs::exists(path_));
}

// A drip or a stalled header is a broken connection: Interrupted with its
// reason and the bytes kept, so that the next start resumes, as often as the
// caller's limits allow; three such attempts, then the fault is gone.
TEST_F(RecordBoundDownloadTest, ASlowTransferIsInterruptedAndResumed)
{
    UpdateManager::MinimumRate rate;
    rate.window = std::chrono::milliseconds(500);
    const std::string url = FileUrl("setup.dmg");
    const struct
    {
        const char* name;
        FaultKind kind;
        int64_t value;
        std::string reason;
    } cases[] = {
        {"drip", FaultKind::Drip, 20, url + ": slower than 1024 bytes/s for 0.5 s"},
        {"stalled header", FaultKind::StallHeaders, 2000,
         url + ": no response header within 0.5 s"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteFile(path_, installer_.substr(0, 100000));
        AddFault("setup.dmg", c.kind, c.value, 3);
        BackgroundDownloader downloader;
        downloader.SetMinimumRate(rate);
        int64_t kept = 100000;
        for (int attempt = 1; attempt <= 3; ++attempt)
        {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            EXPECT_EQ(Run(downloader, Recorded()), DownloadStatus::Interrupted);
            EXPECT_EQ(downloader.FailureReason(), c.reason);
            EXPECT_EQ(server_->Requests().back().Header("Range"),
                      "bytes=" + std::to_string(kept - BackgroundDownloader::ResumeOverlap) + "-");
            const std::string onDisk = ReadFile(path_);
            EXPECT_GE(onDisk.size(), static_cast<size_t>(kept));
            EXPECT_TRUE(onDisk == installer_.substr(0, onDisk.size()));
            kept = static_cast<int64_t>(onDisk.size());
        }
        ASSERT_EQ(Run(downloader, Recorded()), DownloadStatus::Finished);
        EXPECT_EQ(ReadFile(path_), installer_);
    }
}

// Far above the minimum and spread over many windows: never cut off.
TEST_F(RecordBoundDownloadTest, ASlowButSufficientTransferFinishes)
{
    UpdateManager::MinimumRate rate;
    rate.window = std::chrono::milliseconds(200);
    AddFault("setup.dmg", FaultKind::Throttle, 300000);
    BackgroundDownloader downloader;
    downloader.SetMinimumRate(rate);
    ASSERT_EQ(Run(downloader, Recorded()), DownloadStatus::Finished);
    EXPECT_EQ(ReadFile(path_), installer_);
}

}  // namespace
}  // namespace Korvane::Test
