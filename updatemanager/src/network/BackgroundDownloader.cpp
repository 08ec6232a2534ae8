#include "network/BackgroundDownloader.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <stdexcept>

#include "basictools/CLog.h"
#include "basictools/CTiming.h"
#include "basictools/FailureTexts.h"
#include "basictools/FileMD5.h"
#include "basictools/StringUtils.h"
#include "network/DownloadFile.h"
#include "network/RedactedUrl.h"

namespace Korvane::UpdateManager
{

namespace fs = boost::filesystem;

namespace
{
const char* const kCategory = "download";
constexpr int32_t kTimingLevel = 2;
// Each read takes what has arrived, up to this much: in 8 KiB pieces a large
// file cost more in system calls than in copying its bytes. Fixed, so memory
// stays flat in the file's size.
constexpr size_t kChunkBytes = 256 * 1024;

// An unknown expected size (zero or negative) counts as no progress, and a surplus is capped: 50
// of 200 gives 0.25, 300 of 200 gives 1.0.
double ProgressOf(int64_t done, int64_t expected)
{
    if (expected <= 0 || done < 0)
        return 0.0;
    return std::min(1.0, static_cast<double>(done) / static_cast<double>(expected));
}

// A file that its release record binds: its size is exact, and a failure
// removes it.
bool Bound(const BackgroundDownloader::Data& data)
{
    return !data.sha256.empty();
}

// When the file on disk is what the caller expects, resume before its last
// bytes; otherwise start over from an empty file. A kept file longer than
// its recorded size cannot begin the recorded file.
int64_t ResumeOffset(const BackgroundDownloader::Data& data)
{
    const int64_t size = fs::exists(data.path) ? static_cast<int64_t>(fs::file_size(data.path)) : 0;
    if (size != data.bytesOnDisk || (Bound(data) && size > data.expectedSize))
    {
        fs::remove(data.path);
        return 0;
    }
    const int64_t overlap = BackgroundDownloader::ResumeOverlap;
    return data.bytesOnDisk > overlap ? data.bytesOnDisk - overlap : 0;
}

}  // namespace

BackgroundDownloader::~BackgroundDownloader()
{
    // The worker uses this object, so it has to end first. EndWorker's get() could rethrow a
    // worker's exception out of a destructor; wait() does not.
    runFlag_ = false;
    if (worker_.valid())
        worker_.wait();
}

// get() also empties the future, so a second call right after has nothing to wait for, and it
// rethrows whatever escaped the worker.
void BackgroundDownloader::EndWorker()
{
    runFlag_ = false;
    if (worker_.valid())
        worker_.get();
}

void BackgroundDownloader::StartDownload(const Data& data, bool single)
{
    EndWorker();
    availableHashes_.clear();
    // Index -1 selects the single-download slots in RecordedChecksum and RecordedExtension and
    // makes FinishEntry end after one file.
    if (single)
        entryIndex_ = -1;

    // The size found on disk replaces the caller's figure, which stays when the size cannot be
    // read. RunList does not use this copy; it reads entries_.
    Data copy = data;
    boost::system::error_code error;
    if (fs::is_regular_file(copy.path, error))
    {
        const auto size = fs::file_size(copy.path, error);
        if (error)
            CLog::GetInstance()->Log(kCategory, CLog::Error, "Error while reading file size for",
                                     copy.path, " : ", error.message());
        else
            copy.bytesOnDisk = static_cast<int64_t>(size);
    }
    SetFailureReason({});
    status_ = DownloadStatus::Idle;
    progress_ = ProgressOf(copy.bytesOnDisk, copy.expectedSize);
    runFlag_ = true;

    if (boost::istarts_with(copy.url, "ftp"))
    {
        worker_ = std::async(std::launch::async, [] {});
        return;
    }
    if (single)
        worker_ = std::async(std::launch::async, [this, copy] { Download(copy); });
    else
        worker_ = std::async(std::launch::async, [this] { RunList(); });
}

void BackgroundDownloader::StartDownloadList(const std::vector<Data>& list)
{
    if (list.empty())
        return;
    // The worker reads the entries: it must be gone before they change.
    EndWorker();
    entries_.clear();
    checksums_.assign(list.size(), std::string());
    sha256s_.assign(list.size(), std::string());
    extensions_.assign(list.size(), std::string());
    listTotal_ = 0;
    for (const auto& element : list)
    {
        const bool available = std::find(availableHashes_.begin(), availableHashes_.end(),
                                         element.hash) != availableHashes_.end();
        if (available)
            continue;
        entries_.push_back(element);
        listTotal_ += element.expectedSize;
    }
    if (entries_.empty())
    {
        availableHashes_.clear();
        entryIndex_ = -1;
        progress_ = 1.0;
        status_ = DownloadStatus::Finished;
        return;
    }
    entryIndex_ = 0;
    StartDownload(entries_.front(), false);
}

// Without wait this may return before the worker has noticed the flag and set Stopped. The
// available hashes are dropped too, so they have to be added again before the next list.
void BackgroundDownloader::Stop(bool wait)
{
    runFlag_ = false;
    if (wait && worker_.valid())
        worker_.wait();
    availableHashes_.clear();
}

void BackgroundDownloader::AddAvailableHash(const std::string& hash)
{
    availableHashes_.push_back(hash);
}

// Ends because Download either moves entryIndex_ on through FinishEntry or leaves a status outside
// Idle and Running. After a failure the index still points at the entry concerned.
void BackgroundDownloader::RunList()
{
    while (entryIndex_ != -1 &&
           (status_ == DownloadStatus::Idle || status_ == DownloadStatus::Running))
        Download(entries_[static_cast<size_t>(entryIndex_.load())]);
}

void BackgroundDownloader::Download(const Data& described)
{
    offset_ = 0;
    Data data = described;
    try
    {
        status_ = DownloadStatus::Running;
        std::string refusal;
        const DownloadStatus verdict =
            data.vet ? data.vet(transfer_, data, refusal) : DownloadStatus::Running;
        if (verdict != DownloadStatus::Running)
        {
            CLog::GetInstance()->Log(kCategory, CLog::Error, "Not downloading ",
                                     RedactedUrl(data.url), ": ", refusal);
            SetFailureReason(refusal);
            status_ = verdict;
            return;
        }
        const std::string url =
            boost::istarts_with(data.url, "http") ? data.url : "http://" + data.url;
        CLog::GetInstance()->Log(kCategory, CLog::Info, "HttpDownload Start ",
                                 RedactedUrl(data.url), " -> ", QuotedPath(data.path),
                                 " (expected size: ", data.expectedSize,
                                 ", checksum: ", data.checksum,
                                 Bound(data) ? ", SHA-256: " + data.sha256 : std::string(), ")");
        status_ = DownloadStatus::Running;
        offset_ = ResumeOffset(data);
        progress_ = ProgressOf(data.bytesOnDisk, data.expectedSize);
        FileDigests streamed;
        if (!TransferFile(url, data, streamed))
            return;
        Verify(data, streamed);
    }
    catch (const std::exception& error)
    {
        CLog::GetInstance()->Log(kCategory, CLog::Error, "Error while downloading ",
                                 RedactedUrl(data.url), " to ", data.path, " : ", error.what());
        SetFailureReason(FailureText(
            Failure::DownloadImpossible,
            {{"URL", UrlWithoutUserInfo(data.url)}, {"PATH", data.path}, {"ERROR", error.what()}}));
        EndAs(offset_ <= ResumeOverlap ? DownloadStatus::Failed : DownloadStatus::Interrupted,
              data);
    }
}

// Moves the body into the file; true when the file may now be verified, with
// the digests that could be computed on the way.
bool BackgroundDownloader::TransferFile(const std::string& url, const Data& data,
                                        FileDigests& digests)
{
    DownloadFile file(data.path, offset_);
    CTiming timing("Download " + data.path, kTimingLevel, true);

    transfer_.SetStartOffset(offset_);
    transfer_.Open(url, {});
    const int64_t length = transfer_.ContentLength();
    int64_t total = -1;
    if (length < 0 || __builtin_add_overflow(length, offset_.load(), &total))
        total = -1;
    expectedTotal_ = total;
    if (!transfer_.Accepted())
    {
        SetFailureReason(transfer_.Failure());
        const bool early = offset_ <= ResumeOverlap;
        EndAs(transfer_.State() == TransferState::ConnectionFailed || !early
                  ? DownloadStatus::Interrupted
                  : DownloadStatus::Failed,
              data);
        return false;
    }
    if (transfer_.WholeBodyForRange())
        RestartFromZero(file, data);
    // The offset is at most the recorded size (ResumeOffset), which is
    // signed: worth reserving.
    if (Bound(data))
    {
        transfer_.SetBodyLimit(data.expectedSize - offset_);
        file.Reserve(data.expectedSize);
    }
    // Hashing while the body arrives makes the digests known with the last
    // byte, instead of a second pass over the file after it.
    if (!data.checksum.empty() || Bound(data))
        file.StartHashing(!data.checksum.empty(), Bound(data));
    RecordedExtension() = transfer_.Extension();
    progress_ = transfer_.Progress();
    ReadBodyInto(file.Stream(), data);

    if (status_ == DownloadStatus::Running && transfer_.BodyLimitExceeded())
    {
        RefuseBeyondRecordedSize(data);
        return false;
    }
    if (status_ == DownloadStatus::Running && transfer_.State() != TransferState::Complete)
    {
        SetFailureReason(transfer_.Failure());
        const bool early = offset_ <= ResumeOverlap;
        EndAs(transfer_.State() == TransferState::Interrupted || !early
                  ? DownloadStatus::Interrupted
                  : DownloadStatus::Failed,
              data);
    }
    if (status_ == DownloadStatus::Running && EndedShortOfDescribedSize(data))
        status_ = DownloadStatus::Interrupted;
    if (status_ != DownloadStatus::Running)
        return false;
    digests = file.Close();
    return true;
}

// Writing the whole body after the kept bytes would corrupt the file: start
// it over instead.
void BackgroundDownloader::RestartFromZero(DownloadFile& file, const Data& data)
{
    CLog::GetInstance()->Log(kCategory, CLog::Warning,
                             "The server sent the whole file instead of the requested range; ",
                             "writing ", QuotedPath(data.path), " from its start");
    file.Restart();
    offset_ = 0;
    // Progress and the end-of-body check add this offset to the length: left at 700, a whole body
    // of 1000 bytes would be measured against 1700.
    transfer_.SetStartOffset(0);
    expectedTotal_ = transfer_.ContentLength();
}

void BackgroundDownloader::ReadBodyInto(std::ostream& file, const Data& data)
{
    while (!transfer_.CheckBodyEnd())
    {
        // A body without a length ends with a read that finds nothing.
        if (transfer_.ReadChunk(file, kChunkBytes) == 0 &&
            !(transfer_.CheckBodyEnd() && transfer_.State() == TransferState::Complete))
        {
            SetFailureReason(FailureText(
                Failure::DownloadBrokeOff,
                {{"URL", UrlWithoutUserInfo(data.url)}, {"N", std::to_string(offset_.load())}}));
            status_ = DownloadStatus::Interrupted;
            return;
        }
        if (transfer_.Position() < 0)
            throw std::runtime_error("cannot write " + data.path);
        progress_ = transfer_.Progress();
        offset_ = transfer_.Position();
        if (!runFlag_.exchange(true))
        {
            status_ = DownloadStatus::Stopped;
            return;
        }
    }
}

// Without a length from the server, a body ends when the connection closes,
// and a connection that closed early looks like a complete body: the size the
// description gives tells the two apart.
bool BackgroundDownloader::EndedShortOfDescribedSize(const Data& data)
{
    // With a server length the transfer itself notices a short body. Without one, 640 bytes of a
    // described 1000 return true, and the download becomes Interrupted before Verify could call it
    // Failed.
    if (expectedTotal_ >= 1 || data.expectedSize < 1 || offset_ >= data.expectedSize)
        return false;
    CLog::GetInstance()->Log(kCategory, CLog::Warning, "The connection closed after ",
                             offset_.load(), " of ", data.expectedSize, " bytes of ",
                             QuotedPath(data.path));
    SetFailureReason("the connection to " + UrlWithoutUserInfo(data.url) + " closed after " +
                     std::to_string(offset_.load()) + " of the " +
                     std::to_string(data.expectedSize) + " bytes the description announces");
    return true;
}

// The server announced, or went on sending, more than the recorded size;
// nothing beyond it reached the file.
void BackgroundDownloader::RefuseBeyondRecordedSize(const Data& data)
{
    const std::string url = UrlWithoutUserInfo(data.url);
    const std::string recorded = std::to_string(data.expectedSize);
    CLog::GetInstance()->Log(kCategory, CLog::Error, "The server sends more of ",
                             QuotedPath(data.path), " than its ", recorded, " recorded bytes");
    if (expectedTotal_ > data.expectedSize)
        SetFailureReason(
            FailureText(Failure::AnnouncedBeyondRecord,
                        {{"URL", url}, {"M", std::to_string(expectedTotal_)}, {"N", recorded}}));
    else
        SetFailureReason(FailureText(Failure::SentBeyondRecord, {{"URL", url}, {"N", recorded}}));
    EndAs(DownloadStatus::Failed, data);
}

// Checked in the order in which a mismatch explains the most: the size,
// then the SHA-256 of the release record, then the description's MD5; the
// reason is the first mismatch's.
void BackgroundDownloader::Verify(const Data& data, const FileDigests& streamed)
{
    CLog::GetInstance()->Log(kCategory, CLog::Info, "Download complete (", QuotedPath(data.path),
                             ")");
    DownloadStatus result = VerifySize(data);
    result = VerifySha256(data, streamed.sha256, result);
    result = VerifyMd5(data, streamed.md5, result);
    FinishEntry(result, data);
}

DownloadStatus BackgroundDownloader::VerifySize(const Data& data)
{
    if (expectedTotal_ < 1 && data.expectedSize < 1)
    {
        CLog::GetInstance()->Log(kCategory, CLog::Error, "Invalid expected size for ", data.path,
                                 " (", expectedTotal_, ")");
        return DownloadStatus::Finished;
    }
    // The server's length first; the description's size binds as well,
    // so that a server cannot shorten the file by announcing less.
    offset_ = static_cast<int64_t>(fs::file_size(data.path));
    for (const int64_t expected : {expectedTotal_, data.expectedSize})
    {
        if (expected < 1 || offset_ == expected)
            continue;
        CLog::GetInstance()->Log(kCategory, CLog::Error, "The size of ", data.path, " is ",
                                 offset_.load(), " while ", expected, " is expected");
        const bool described = expected == data.expectedSize;
        const Failure failure = !described    ? Failure::SizeNotAsAnnounced
                                : Bound(data) ? Failure::SizeNotAsRecorded
                                              : Failure::SizeNotAsDescribed;
        SetFailureReason(FailureText(failure, {{"PATH", data.path},
                                               {"URL", UrlWithoutUserInfo(data.url)},
                                               {"N", std::to_string(offset_.load())},
                                               {"M", std::to_string(expected)}}));
        return DownloadStatus::Failed;
    }
    return DownloadStatus::Finished;
}

DownloadStatus BackgroundDownloader::VerifySha256(const Data& data, const std::string& streamed,
                                                  DownloadStatus result)
{
    std::string& recorded = RecordedSha256();
    recorded.clear();
    if (!Bound(data))
        return result;
    // As for the MD5: the digest computed on the way, or a second reading.
    std::string computed = streamed;
    if (computed.empty() && !FileDigest(data.path, "SHA256", computed))
        computed.clear();
    recorded = computed;
    CLog::GetInstance()->Log(kCategory, CLog::Debug, "SHA-256 : '", computed, "'. Expected: '",
                             data.sha256, "'");
    if (computed == data.sha256)
        return result;
    CLog::GetInstance()->Log(kCategory, CLog::Error, "Bad SHA-256 for ", data.path);
    if (result != DownloadStatus::Failed)
        SetFailureReason(FailureText(Failure::DigestNotAsRecorded,
                                     {{"PATH", data.path},
                                      {"URL", UrlWithoutUserInfo(data.url)},
                                      {"X", computed.empty() ? "(unreadable)" : computed},
                                      {"Y", data.sha256}}));
    return DownloadStatus::Failed;
}

DownloadStatus BackgroundDownloader::VerifyMd5(const Data& data, const std::string& streamed,
                                               DownloadStatus result)
{
    std::string& recorded = RecordedChecksum();
    recorded.clear();
    if (data.checksum.empty())
    {
        CLog::GetInstance()->Log(kCategory, CLog::Warning, "No expected checksum for ", data.path,
                                 ". Can't verify download.");
        return result;
    }
    // The checksum computed on the way stands for the file only when it
    // could vouch for it; otherwise the file is read once more.
    std::string computed = streamed;
    if (computed.empty() && !FileMD5(data.path, computed))
        computed.clear();
    recorded = computed;
    CLog::GetInstance()->Log(kCategory, CLog::Debug, "Checksum : '", computed, "'. Expected: '",
                             data.checksum, "'");
    if (computed == data.checksum)
        return result;
    CLog::GetInstance()->Log(kCategory, CLog::Error, "Bad checksum for ", data.path);
    // A size mismatch found first is the better explanation.
    if (result != DownloadStatus::Failed)
        SetFailureReason(FailureText(Failure::ChecksumMismatch,
                                     {{"PATH", data.path},
                                      {"URL", UrlWithoutUserInfo(data.url)},
                                      {"X", computed.empty() ? "(unreadable)" : computed},
                                      {"Y", data.checksum}}));
    return DownloadStatus::Failed;
}

// Every end of a file goes through here: a bound file that failed is removed
// before the status tells anyone, so that no reader of the status finds it.
void BackgroundDownloader::EndAs(DownloadStatus status, const Data& data)
{
    if (status == DownloadStatus::Failed && Bound(data))
    {
        boost::system::error_code error;
        fs::remove(data.path, error);
        if (error)
            CLog::GetInstance()->Log(kCategory, CLog::Error, "Cannot remove the unverified ",
                                     QuotedPath(data.path), ": ", error.message());
        else
            CLog::GetInstance()->Log(kCategory, CLog::Info, "Removed the unverified ",
                                     QuotedPath(data.path));
    }
    status_ = status;
}

void BackgroundDownloader::FinishEntry(DownloadStatus result, const Data& data)
{
    if (result == DownloadStatus::Failed)
    {
        EndAs(DownloadStatus::Failed, data);
        return;
    }
    const int32_t index = entryIndex_;
    if (index == -1)
    {
        status_ = DownloadStatus::Finished;
        return;
    }
    if (index < static_cast<int32_t>(entries_.size()) - 1)
    {
        entryIndex_ = index + 1;
        status_ = DownloadStatus::Running;
        return;
    }
    entryIndex_ = -1;
    status_ = DownloadStatus::Finished;
}

std::string BackgroundDownloader::FailureReason() const
{
    std::lock_guard<std::mutex> guard(failureLock_);
    return failureReason_;
}

void BackgroundDownloader::SetFailureReason(std::string reason)
{
    std::lock_guard<std::mutex> guard(failureLock_);
    failureReason_ = std::move(reason);
}

std::string& BackgroundDownloader::RecordedChecksum()
{
    const int32_t index = entryIndex_;
    return index == -1 ? checksum_ : checksums_[static_cast<size_t>(index)];
}

std::string& BackgroundDownloader::RecordedSha256()
{
    const int32_t index = entryIndex_;
    return index == -1 ? sha256_ : sha256s_[static_cast<size_t>(index)];
}

std::string& BackgroundDownloader::RecordedExtension()
{
    const int32_t index = entryIndex_;
    return index == -1 ? extension_ : extensions_[static_cast<size_t>(index)];
}

}  // namespace Korvane::UpdateManager
