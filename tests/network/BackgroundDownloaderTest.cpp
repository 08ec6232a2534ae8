/*
 * Runs a real BackgroundDownloader against a local test server that offers a 300000-byte installer
 * and can be told to misbehave. A test typically arranges a fault or a leftover file, starts the
 * download and polls the status until the worker ends. It then compares the bytes on disk, the
 * digest, the requests the server recorded and the log. Much of the arithmetic rests on the resume
 * overlap of 32768 bytes: a resumed run starts that far before the end of the file on disk, or at
 * zero if the file is shorter. The list tests repeat the scheme with three small files fetched in
 * order.
 */
#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "NetworkTestSupport.h"
#include "network/BackgroundDownloader.h"

namespace Korvane::Test
{
namespace
{
using Tools::FaultKind;
using UpdateManager::BackgroundDownloader;
using UpdateManager::DownloadStatus;

// Generous bound so that a broken worker fails the test instead of hanging it.
constexpr auto kDeadline = std::chrono::seconds(60);

class BackgroundDownloaderTest : public ServerFixture
{
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        StartServer();
    }

    // Describes setup.dmg with its true size, so that by default only the checksum passed in can
    // make the description wrong. An empty checksum turns that check off. Tests that need another
    // address or size change the returned copy.
    BackgroundDownloader::Data Installer(const std::string& checksum) const
    {
        BackgroundDownloader::Data data;
        data.url = FileUrl("setup.dmg");
        data.path = *folder_ / "setup.dmg";
        data.checksum = checksum;
        data.expectedSize = static_cast<int64_t>(InstallerSize);
        return data;
    }

    // Polls until the status is neither Idle nor Running. At the deadline it returns whatever the
    // status is then, so the caller's comparison fails instead of the test hanging. When a
    // downloader is started a second time, the end status of the first run must be gone before
    // StartDownload returns, or this would report the old result.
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
        return downloader.Status();
    }

    // Counts requests whose address matches exactly. A resumed or repeated download of the same
    // file adds to the count, which is how the list tests notice needless fetches.
    size_t RequestsFor(const std::string& name) const
    {
        const auto requests = server_->Requests();
        return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                                 [&](const auto& request)
                                                 { return request.uri == "/files/" + name; }));
    }

    std::string Downloaded() const { return ReadFile(*folder_ / "setup.dmg"); }
};

TEST_F(BackgroundDownloaderTest, DownloadsAndVerifiesAFile)
{
    BackgroundDownloader downloader;
    downloader.StartDownload(Installer(Md5Of(installer_)), true);
    ASSERT_EQ(WaitForEnd(downloader), DownloadStatus::Finished);
    EXPECT_EQ(Downloaded(), installer_);
    EXPECT_EQ(downloader.Checksum(), Md5Of(installer_));
    EXPECT_EQ(downloader.Extension(), ".dmg");
    EXPECT_DOUBLE_EQ(downloader.Progress(), 1.0);
    EXPECT_EQ(downloader.Offset(), static_cast<int64_t>(InstallerSize));
    // The start and completion messages put the path in quotes while the last message checked
    // below does not, so both forms are needed.
    const std::string quoted = "\"" + (*folder_ / "setup.dmg") + "\"";
    EXPECT_TRUE(log_->Contains("HttpDownload Start " + FileUrl("setup.dmg") + " -> " + quoted +
                               " (expected size: 300000, checksum: " + Md5Of(installer_) + ")"));
    EXPECT_TRUE(log_->Contains("Download complete (" + quoted + ")"));
    EXPECT_TRUE(log_->Contains("Download " + (*folder_ / "setup.dmg") + " : "));
}

// The parameter is the number of bytes the server sends before it drops the connection.
class DroppedConnectionTest : public BackgroundDownloaderTest,
                              public ::testing::WithParamInterface<int64_t>
{
};

TEST_P(DroppedConnectionTest, ResumesToAByteIdenticalFile)
{
    const int64_t dropAt = GetParam();
    // The fault has to be used up by the first request: the second start gets the rest of the file
    // without the test removing anything.
    AddFault("setup.dmg", FaultKind::DropAfter, dropAt);
    BackgroundDownloader downloader;
    downloader.StartDownload(Installer(Md5Of(installer_)), true);
    // A dropped connection counts as interrupted even with only 1000 bytes on disk, unlike a
    // refused answer, which fails when so little is there.
    ASSERT_EQ(WaitForEnd(downloader), DownloadStatus::Interrupted);
    EXPECT_EQ(Downloaded(), installer_.substr(0, static_cast<size_t>(dropAt)));

    downloader.StartDownload(Installer(Md5Of(installer_)), true);
    ASSERT_EQ(WaitForEnd(downloader), DownloadStatus::Finished);
    EXPECT_EQ(Downloaded(), installer_);

    // With an overlap of 32768, drops at 1000 and 8192 give 0, a drop at 40000 gives 7232 and one
    // at 299999 gives 267231. The clamp keeps short files from yielding a negative offset.
    const int64_t resumeAt = std::max<int64_t>(0, dropAt - BackgroundDownloader::ResumeOverlap);
    const auto resumed = server_->Requests().back();
    // A start from zero asks for the whole file without a Range header, and a header that was not
    // sent reads as an empty string.
    const std::string range = resumeAt == 0 ? "" : "bytes=" + std::to_string(resumeAt) + "-";
    EXPECT_EQ(resumed.Header("Range"), range);
}

// The first two offsets lie inside the overlap and restart from zero; the others resume with a
// range. The last one loses a single byte, the smallest possible cut.
INSTANTIATE_TEST_SUITE_P(Offsets, DroppedConnectionTest,
                         ::testing::Values(1000, 8192, 40000, 150001,
                                           static_cast<int64_t>(ServerFixture::InstallerSize) -
                                               20000,
                                           static_cast<int64_t>(ServerFixture::InstallerSize) - 1));

// The server answers the range request with the whole file. Writing that answer at the resume
// offset would shift the content, so the downloader has to go back to the start of the file first.
TEST_F(BackgroundDownloaderTest, WholeFileAnswerToAResumeRewritesFromTheStart)
{
    WriteFile(*folder_ / "setup.dmg", installer_.substr(0, 100000));
    AddFault("setup.dmg", FaultKind::IgnoreRange);
    BackgroundDownloader downloader;
    downloader.StartDownload(Installer(Md5Of(installer_)), true);
    ASSERT_EQ(WaitForEnd(downloader), DownloadStatus::Finished);
    EXPECT_EQ(Downloaded(), installer_);
    // 100000 bytes on disk less the overlap of 32768 gives 67232. The check also proves that a
    // resume was really attempted.
    EXPECT_EQ(server_->Requests().back().Header("Range"), "bytes=67232-");
}

TEST_F(BackgroundDownloaderTest, ResumeKeepsTheBytesBeforeTheOverlap)
{
    // Marked bytes before the resume point survive: the file is written in place.
    std::string partial = installer_.substr(0, 100000);
    // Flipping all the bits guarantees a different byte. Index 10 lies far before the resume point
    // of 67232, so the resumed transfer does not overwrite it.
    partial[10] = static_cast<char>(partial[10] ^ 0xff);
    WriteFile(*folder_ / "setup.dmg", partial);
    BackgroundDownloader downloader;
    // Without a checksum the marked byte goes unnoticed and the download can finish, which lets
    // the test look at the kept bytes.
    downloader.StartDownload(Installer(""), true);
    ASSERT_EQ(WaitForEnd(downloader), DownloadStatus::Finished);
    std::string expected = installer_;
    expected[10] = partial[10];
    EXPECT_EQ(Downloaded(), expected);
    EXPECT_TRUE(log_->Contains("No expected checksum for " + (*folder_ / "setup.dmg") +
                               ". Can't verify download."));
}

// A resume trusts the kept bytes only as far as the checksum: a damaged
// partial file ends as a bad checksum, never as a finished download.
TEST_F(BackgroundDownloaderTest, DamagedKeptBytesFailTheChecksumOfTheResumedFile)
{
    std::string partial = installer_.substr(0, 100000);
    partial[10] = static_cast<char>(partial[10] ^ 0xff);
    WriteFile(*folder_ / "setup.dmg", partial);
    BackgroundDownloader downloader;
    downloader.StartDownload(Installer(Md5Of(installer_)), true);
    ASSERT_EQ(WaitForEnd(downloader), DownloadStatus::Failed);
    std::string damaged = installer_;
    damaged[10] = partial[10];
    EXPECT_EQ(Downloaded(), damaged);
    // The digest covers the kept bytes as well as those fetched in this run, so it is that of the
    // damaged file as a whole.
    EXPECT_EQ(downloader.Checksum(), Md5Of(damaged));
    EXPECT_TRUE(log_->Contains("Bad checksum for " + (*folder_ / "setup.dmg")));
}

// 20000 bytes are less than the overlap, so nothing of the old file is kept and the request
// carries no Range header.
TEST_F(BackgroundDownloaderTest, SmallPartialFileIsFetchedAgainFromZero)
{
    WriteFile(*folder_ / "setup.dmg", std::string(20000, 'x'));
    BackgroundDownloader downloader;
    downloader.StartDownload(Installer(Md5Of(installer_)), true);
    ASSERT_EQ(WaitForEnd(downloader), DownloadStatus::Finished);
    EXPECT_FALSE(server_->Requests().back().HasHeader("Range"));
    EXPECT_EQ(Downloaded(), installer_);
}

TEST_F(BackgroundDownloaderTest, ChecksumMismatchesFail)
{
    // The right digest in capitals must fail too: the comparison is case-sensitive and
    // descriptions have to use lower case.
    std::string upper = Md5Of(installer_);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    for (const std::string& expected : {std::string(32, '0'), upper})
    {
        // The first pass leaves a complete file behind; removing it makes the second pass a fresh
        // download rather than a resume.
        boost::filesystem::remove(*folder_ / "setup.dmg");
        BackgroundDownloader downloader;
        downloader.StartDownload(Installer(expected), true);
        EXPECT_EQ(WaitForEnd(downloader), DownloadStatus::Failed) << expected;
        EXPECT_EQ(downloader.Checksum(), Md5Of(installer_));
    }
    EXPECT_TRUE(log_->Contains("Bad checksum for " + (*folder_ / "setup.dmg")));
    EXPECT_TRUE(
        log_->Contains("Checksum : '" + Md5Of(installer_) + "'. Expected: '" + upper + "'"));
}

// The leftover has 320000 bytes, so the resume starts at 287232, which still lies inside the
// server's file. The transfer rewrites the bytes up to 300000 and leaves the 20000 extra ones
// after them, and with no checksum given only the size check can notice.
TEST_F(BackgroundDownloaderTest, LeftoverLongerThanTheServerFileFailsTheSizeCheck)
{
    const std::string leftover = installer_ + std::string(20000, 'x');
    WriteFile(*folder_ / "setup.dmg", leftover);
    BackgroundDownloader downloader;
    downloader.StartDownload(Installer(""), true);
    EXPECT_EQ(WaitForEnd(downloader), DownloadStatus::Failed);
    EXPECT_TRUE(log_->Contains("The size of " + (*folder_ / "setup.dmg") +
                               " is 320000 while 300000 is expected"));
}

TEST_F(BackgroundDownloaderTest, NotFoundFailsEarly)
{
    BackgroundDownloader downloader;
    auto data = Installer("");
    data.url = FileUrl("missing.dmg");
    downloader.StartDownload(data, true);
    EXPECT_EQ(WaitForEnd(downloader), DownloadStatus::Failed);
    // The doubled backslashes are meant: the log shows line breaks of the response as a backslash
    // and an n.
    EXPECT_TRUE(log_->Contains("Request /files/missing.dmg failed,\\n  response:\\nHTTP/1.1 404"));
}

// The reason the user is told names the address (never its user
// information) and what went wrong there.
TEST_F(BackgroundDownloaderTest, FailureReasonsNameTheirCause)
{
    const std::string base = server_->BaseUrl();
    // Puts a user name and password into the address after the scheme. The expected reason is
    // built from the plain base address, so the test fails if they show up in it.
    const std::string withUser =
        "http://alice:hunter2@" + base.substr(std::string("http://").size());
    const std::string file = *folder_ / "setup.dmg";
    const std::string md5 = Md5Of(installer_);
    struct Case
    {
        const char* name;
        std::string url;
        std::string checksum;
        int64_t describedSize;
        int64_t status;  // a status fault; 0 for none
        std::string reason;
    };
    // Apart from its own fault, a row is otherwise harmless: the size row, for example, carries
    // the right checksum, so only the described size of 299999 can fail it.
    const Case cases[] = {
        {"not found", withUser + "/files/missing.dmg", "", InstallerSize, 0,
         base + "/files/missing.dmg answered 404 Not Found"},
        {"server error", FileUrl("setup.dmg"), "", InstallerSize, 500,
         FileUrl("setup.dmg") + " answered 500 Internal Server Error"},
        {"checksum", FileUrl("setup.dmg"), std::string(32, '0'), InstallerSize, 0,
         "the downloaded file " + file + " from " + FileUrl("setup.dmg") +
             " has the MD5 checksum " + md5 + " where the description says " +
             std::string(32, '0')},
        {"size", FileUrl("setup.dmg"), md5, InstallerSize - 1, 0,
         "the downloaded file " + file + " from " + FileUrl("setup.dmg") +
             " has 300000 bytes where 299999 were described (\"size\")"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // With a whole file left from the previous row, the error answers would count as
        // interrupted instead of failed.
        boost::filesystem::remove(file);
        if (c.status != 0)
            AddFault("setup.dmg", FaultKind::Status, c.status);
        auto data = Installer(c.checksum);
        data.url = c.url;
        data.expectedSize = c.describedSize;
        BackgroundDownloader downloader;
        downloader.StartDownload(data, true);
        EXPECT_EQ(WaitForEnd(downloader), DownloadStatus::Failed);
        EXPECT_EQ(downloader.FailureReason(), c.reason);
    }

    boost::filesystem::remove(file);
    BackgroundDownloader downloader;
    downloader.StartDownload(Installer(md5), true);
    ASSERT_EQ(WaitForEnd(downloader), DownloadStatus::Finished);
    EXPECT_EQ(downloader.FailureReason(), "");

    server_->Stop();
    boost::filesystem::remove(file);
    // Reuses the downloader that has just finished, so the empty reason has to be replaced by a
    // new one. A failed connection is interrupted even with nothing on disk, unlike an error
    // answer.
    downloader.StartDownload(Installer(md5), true);
    EXPECT_EQ(WaitForEnd(downloader), DownloadStatus::Interrupted);
    EXPECT_EQ(downloader.FailureReason(),
              "cannot connect to " + FileUrl("setup.dmg") + ": Connection refused");
}

// An answer that is refused, or a download that ends in an exception, fails
// only while at most the resume overlap is on disk; with more it counts as
// interrupted, so that the bytes are kept and resumed.
TEST_F(BackgroundDownloaderTest, EarlyEndFailsOnlyWithLittleOnDisk)
{
    // The two sizes lie on either side of the 32768-byte overlap: 0 leaves nothing worth resuming,
    // 100000 does.
    const struct
    {
        const char* name;
        size_t onDisk;
        bool refused;  // otherwise an address that cannot be parsed
        DownloadStatus expected;
    } cases[] = {
        {"refused, nothing on disk", 0, true, DownloadStatus::Failed},
        {"refused, 100000 bytes on disk", 100000, true, DownloadStatus::Interrupted},
        {"exception, nothing on disk", 0, false, DownloadStatus::Failed},
        {"exception, 100000 bytes on disk", 100000, false, DownloadStatus::Interrupted},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        boost::filesystem::remove(*folder_ / "setup.dmg");
        if (c.onDisk > 0)
            WriteFile(*folder_ / "setup.dmg", installer_.substr(0, c.onDisk));
        auto data = Installer("");
        // A refused row gets a 503 answer. The other rows use a port number far above 65535, the
        // highest there is, so the address cannot be parsed and the download ends in an exception.
        if (c.refused)
            AddFault("setup.dmg", FaultKind::Status, 503);
        else
            data.url = "http://127.0.0.1:99999999/setup.dmg";
        BackgroundDownloader downloader;
        downloader.StartDownload(data, true);
        EXPECT_EQ(WaitForEnd(downloader), c.expected);
        // The log is shared by all rows and keeps its messages, so the refused rows, which expect
        // no such message, must stay ahead of the exception rows.
        EXPECT_EQ(log_->Contains("Error while downloading http://127.0.0.1:99999999/setup.dmg to " +
                                 (*folder_ / "setup.dmg") + " : "),
                  !c.refused);
    }
}

TEST_F(BackgroundDownloaderTest, ReplyWithoutLengthIsVerifiedByChecksumOnly)
{
    AddFault("setup.dmg", FaultKind::NoLength);
    BackgroundDownloader downloader;
    auto data = Installer(Md5Of(installer_));
    // Neither the server nor the description gives a usable size now, which leaves the checksum as
    // the only proof of a whole file. The log shows the unknown length as -1.
    data.expectedSize = 0;
    downloader.StartDownload(data, true);
    EXPECT_EQ(WaitForEnd(downloader), DownloadStatus::Finished);
    EXPECT_EQ(Downloaded(), installer_);
    EXPECT_TRUE(log_->Contains("Invalid expected size for " + (*folder_ / "setup.dmg") + " (-1)"));
}

// Without a checksum only the size can tell a whole file from a cut one, and
// the server's own length is not to be trusted over the description's.
TEST_F(BackgroundDownloaderTest, FileShorterThanTheDescribedSizeIsNeverComplete)
{
    const std::string path = *folder_ / "setup.dmg";
    {
        SCOPED_TRACE("no length, connection closed early: resumed");
        // Both faults act on the same answer. Without an announced length, a closed connection
        // looks like a normal end, and only the described 300000 bytes reveal that 10000 are too
        // few.
        AddFault("setup.dmg", FaultKind::NoLength);
        AddFault("setup.dmg", FaultKind::DropAfter, 10000);
        BackgroundDownloader downloader;
        downloader.StartDownload(Installer(""), true);
        EXPECT_EQ(WaitForEnd(downloader), DownloadStatus::Interrupted);
        EXPECT_TRUE(log_->Contains("The connection closed after 10000 of 300000 bytes of \"" +
                                   path + "\""));
        // The 10000 bytes on disk are fewer than the overlap, so this run starts from zero again.
        downloader.StartDownload(Installer(""), true);
        EXPECT_EQ(WaitForEnd(downloader), DownloadStatus::Finished);
        EXPECT_EQ(Downloaded(), installer_);
        EXPECT_TRUE(
            log_->Contains("No expected checksum for " + path + ". Can't verify download."));
    }
    {
        SCOPED_TRACE("a shorter length announced: fails the size check");
        // The block above leaves a complete file, which would otherwise turn this download into a
        // resume.
        boost::filesystem::remove(path);
        AddFault("setup.dmg", FaultKind::WrongLength, 10000);
        BackgroundDownloader downloader;
        downloader.StartDownload(Installer(""), true);
        // Here the transfer ends just where the server said it would, so it is not an
        // interruption; the size check against the description rejects the file.
        EXPECT_EQ(WaitForEnd(downloader), DownloadStatus::Failed);
        EXPECT_TRUE(log_->Contains("The size of " + path + " is 10000 while 300000 is expected"));
    }
}

TEST_F(BackgroundDownloaderTest, FtpUrlStaysIdle)
{
    BackgroundDownloader downloader;
    auto data = Installer("");
    data.url = "FTP://127.0.0.1/setup.dmg";
    downloader.StartDownload(data, true);
    // WaitForEnd is no use here, since it treats Idle as not yet ended and would wait for the full
    // deadline.
    downloader.Stop(true);
    EXPECT_EQ(downloader.Status(), DownloadStatus::Idle);
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(BackgroundDownloaderTest, StopInTheMiddleThenResume)
{
    // Slows the answer down so that the stop below falls in the middle of the transfer.
    AddFault("setup.dmg", FaultKind::Throttle, 100000);
    BackgroundDownloader downloader;
    downloader.StartDownload(Installer(Md5Of(installer_)), true);
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    // Waits until about 30000 of the 300000 bytes have arrived, so that there is a partial file to
    // look at. The deadline ends the loop if progress stalls.
    while (downloader.Progress() < 0.1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The status and the file are read right after this call without polling, so Stop(true) must
    // not return while the worker is still writing.
    downloader.Stop(true);
    EXPECT_EQ(downloader.Status(), DownloadStatus::Stopped);
    const std::string partial = Downloaded();
    EXPECT_LT(partial.size(), installer_.size());
    // Wherever the stop falls, the file has to be an exact beginning of the content, because a
    // resume builds on these bytes.
    EXPECT_EQ(partial, installer_.substr(0, partial.size()));

    downloader.StartDownload(Installer(Md5Of(installer_)), true);
    ASSERT_EQ(WaitForEnd(downloader), DownloadStatus::Finished);
    EXPECT_EQ(Downloaded(), installer_);
}

// Bytes that another writer changes after the download wrote (and hashed)
// them must not pass the checksum: the verdict is that of the file on disk.
TEST_F(BackgroundDownloaderTest, FileChangedOnDiskDuringTheDownloadFailsItsChecksum)
{
    const std::string content = MakeContent(2000000, 9);
    WriteFile(CatalogFile("files/large.dmg"), content);
    AddFault("large.dmg", FaultKind::Throttle, 1000000);
    auto data = Installer(Md5Of(content));
    data.url = FileUrl("large.dmg");
    data.path = *folder_ / "large.dmg";
    data.expectedSize = static_cast<int64_t>(content.size());
    BackgroundDownloader downloader;
    downloader.StartDownload(data, true);
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    // At half of 2000000 bytes, the transfer is long past index 10, so the byte changed below is
    // not written again by the download.
    while (downloader.Progress() < 0.5 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        // Opening for reading as well as writing keeps the content; writing alone would empty the
        // file. The enclosing block closes the stream, and so flushes the changed byte, before the
        // wait begins.
        std::fstream other(data.path, std::ios::in | std::ios::out | std::ios::binary);
        other.seekp(10);
        other.put(static_cast<char>(content[10] ^ 0xff));
    }
    ASSERT_EQ(WaitForEnd(downloader), DownloadStatus::Failed);
    const std::string onDisk = ReadFile(data.path);
    // An unchanged length shows that the checksum, not the size check, is what rejected the file.
    ASSERT_EQ(onDisk.size(), content.size());
    EXPECT_NE(onDisk, content);
    EXPECT_EQ(downloader.Checksum(), Md5Of(onDisk));
    EXPECT_TRUE(log_->Contains("Bad checksum for " + data.path));
}

// Offers three files of 20000, 21000 and 22000 bytes with different contents. Entry i of the list
// describes contents_[i], and its hash is "hash" followed by i, the key by which a test marks an
// entry as already available. All three are smaller than the resume overlap, so an entry that was
// cut off starts again from zero.
class ListTest : public BackgroundDownloaderTest
{
protected:
    void SetUp() override
    {
        BackgroundDownloaderTest::SetUp();
        for (int i = 0; i < 3; ++i)
        {
            contents_.push_back(MakeContent(20000 + 1000 * i, 100 + i));
            const std::string name = "part" + std::to_string(i) + ".zip";
            WriteFile(CatalogFile("files/" + name), contents_.back());
            BackgroundDownloader::Data data;
            data.url = FileUrl(name);
            data.path = *folder_ / name;
            data.checksum = Md5Of(contents_.back());
            data.expectedSize = static_cast<int64_t>(contents_.back().size());
            data.hash = "hash" + std::to_string(i);
            list_.push_back(data);
        }
    }

    std::vector<std::string> contents_;
    std::vector<BackgroundDownloader::Data> list_;
};

TEST_F(ListTest, DownloadsEveryEntry)
{
    BackgroundDownloader downloader;
    downloader.StartDownloadList(list_);
    ASSERT_EQ(WaitForEnd(downloader), DownloadStatus::Finished);
    // Once the whole list is done, no entry is current and the index is -1; after a failure or an
    // interruption it stays on the entry concerned.
    EXPECT_EQ(downloader.EntryIndex(), -1);
    EXPECT_EQ(downloader.ListTotal(), 20000 + 21000 + 22000);
    for (size_t i = 0; i < list_.size(); ++i)
    {
        EXPECT_EQ(ReadFile(list_[i].path), contents_[i]);
        // Checksums and extensions are kept by position in the list, so they can be compared index
        // by index.
        EXPECT_EQ(downloader.Checksums()[i], list_[i].checksum);
        EXPECT_EQ(downloader.Extensions()[i], ".zip");
    }
}

TEST_F(ListTest, EntryWhoseFileDiffersFromBytesOnDiskStartsOver)
{
    // The leftover is 30000 bytes longer than the entry's file. Overwriting its beginning would
    // not be enough: the old tail has to go as well for the content to match.
    WriteFile(list_[0].path, std::string(50000, 'x'));
    BackgroundDownloader downloader;
    downloader.StartDownloadList(list_);
    ASSERT_EQ(WaitForEnd(downloader), DownloadStatus::Finished);
    EXPECT_EQ(ReadFile(list_[0].path), contents_[0]);
}

TEST_F(ListTest, FailureOnTheSecondEntryStopsTheList)
{
    // A well-formed digest that does not match, so the entry downloads completely and then fails
    // its check.
    list_[1].checksum = std::string(32, 'f');
    BackgroundDownloader downloader;
    downloader.StartDownloadList(list_);
    ASSERT_EQ(WaitForEnd(downloader), DownloadStatus::Failed);
    EXPECT_EQ(downloader.EntryIndex(), 1);
    EXPECT_EQ(RequestsFor("part0.zip"), 1u);
    // One request means that a bad checksum is not followed by another attempt at the same entry.
    EXPECT_EQ(RequestsFor("part1.zip"), 1u);
    EXPECT_EQ(RequestsFor("part2.zip"), 0u);
    EXPECT_FALSE(boost::filesystem::exists(list_[2].path));
}

// The list starts with the first entry it keeps: a skipped entry's address
// (here one the downloader does not fetch) cannot hold up the rest.
TEST_F(ListTest, SkippedFirstElementDoesNotStartTheList)
{
    list_[0].url = "ftp://127.0.0.1/part0.zip";
    BackgroundDownloader downloader;
    // Available hashes have to be registered before the list starts, since that is when entries
    // are left out.
    downloader.AddAvailableHash("hash0");
    downloader.StartDownloadList(list_);
    ASSERT_EQ(WaitForEnd(downloader), DownloadStatus::Finished);
    EXPECT_EQ(ReadFile(list_[1].path), contents_[1]);
    EXPECT_EQ(ReadFile(list_[2].path), contents_[2]);
}

TEST_F(ListTest, AvailableHashesAreSkipped)
{
    BackgroundDownloader downloader;
    downloader.AddAvailableHash("hash1");
    downloader.StartDownloadList(list_);
    ASSERT_EQ(WaitForEnd(downloader), DownloadStatus::Finished);
    // Skipped entries are removed from the list rather than marked, so later ones move up:
    // part2.zip is now at index 1. The total shrinks with them, to 42000 bytes.
    ASSERT_EQ(downloader.Entries().size(), 2u);
    EXPECT_EQ(downloader.ListTotal(), 20000 + 22000);
    EXPECT_EQ(RequestsFor("part1.zip"), 0u);
    EXPECT_EQ(ReadFile(list_[2].path), contents_[2]);
}

TEST_F(ListTest, ListWhoseEntriesAreAllAvailableFinishesAtOnce)
{
    BackgroundDownloader downloader;
    for (const auto& data : list_)
        downloader.AddAvailableHash(data.hash);
    downloader.StartDownloadList(list_);
    // Read without waiting: with nothing to fetch, the status must already be Finished when
    // StartDownloadList returns.
    EXPECT_EQ(downloader.Status(), DownloadStatus::Finished);
    EXPECT_TRUE(downloader.Entries().empty());
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(ListTest, InterruptedListContinuesWithItsEntry)
{
    AddFault("part1.zip", FaultKind::DropAfter, 5000);
    BackgroundDownloader downloader;
    downloader.StartDownloadList(list_);
    ASSERT_EQ(WaitForEnd(downloader), DownloadStatus::Interrupted);
    EXPECT_EQ(downloader.EntryIndex(), 1);
    // Passing false, where the single downloads in these tests pass true, carries on with the
    // list: part2.zip is fetched as well although only part1.zip is named here, and part0.zip is
    // not requested again.
    downloader.StartDownload(list_[1], false);
    ASSERT_EQ(WaitForEnd(downloader), DownloadStatus::Finished);
    EXPECT_EQ(RequestsFor("part0.zip"), 1u);
    for (size_t i = 0; i < list_.size(); ++i)
        EXPECT_EQ(ReadFile(list_[i].path), contents_[i]);
}

}  // namespace
}  // namespace Korvane::Test
