// Downloads one product's installer, or the list of its component files, on a
// worker thread of its own: resumes a partly downloaded file, writes straight
// into the destination, can be stopped between two chunks, and verifies every
// finished file by its size and its MD5 checksum, computed while the file is
// written. A file whose SHA-256 is given (by the signed release record) is
// bound to it and to its size: no byte beyond that size is written, and a
// file that fails either check, or that the server sends too much of, is
// removed, so that no unverified file stays behind.
//
// Threads: StartDownload, StartDownloadList, Stop, AddAvailableHash and the
// destructor belong to the owner's thread (the update manager's). Status and
// Progress may be read from any thread at any time; the other readers only
// once the worker has ended or reported DownloadStatus::Finished.
// Ownership: the downloader owns its worker, which it joins before anything
// is released, and its HttpTransfer, reused for every file. Product entries
// share a downloader through std::shared_ptr.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "network/HttpTransfer.h"

namespace Korvane::UpdateManager
{

class DownloadFile;
struct FileDigests;

// The numbers are read by other layers.
enum class DownloadStatus : int32_t
{
    Idle = 0,
    Running = 1,
    Interrupted = 2,
    Stopped = 3,
    Finished = 4,
    Failed = 5
};

class BackgroundDownloader
{
public:
    struct Data;
    // Runs on the worker before the first byte of the file is asked for,
    // with the downloader's transfer: may refuse the download (Failed, or
    // Interrupted when a server could not be reached, with the reason in
    // failure) or tighten what the file must be. Running lets it go on.
    using Vetting =
        std::function<DownloadStatus(HttpTransfer& transfer, Data& data, std::string& failure)>;

    // One file to download.
    struct Data
    {
        std::string url;
        std::string path;
        std::string checksum;      // 32 lower-case hex digits; empty: not verified
        int64_t expectedSize = 0;  // from the product description or the release record
        int64_t bytesOnDisk = 0;   // what the caller believes is already downloaded
        std::string hash;          // content identity, compared with the available hashes
        // 64 lower-case hex digits from the release record; empty: not
        // verified. When given, expectedSize is exact: the record's size.
        std::string sha256{};
        Vetting vet{};  // none: the file is downloaded as described
    };

    // The last bytes of a resumed file are always fetched again.
    static constexpr int64_t ResumeOverlap = 32768;

    BackgroundDownloader() = default;
    ~BackgroundDownloader();
    BackgroundDownloader(const BackgroundDownloader&) = delete;
    BackgroundDownloader& operator=(const BackgroundDownloader&) = delete;

    // Waits for a running worker, then starts a new one: for data itself when
    // single, otherwise for the list entries from the current entry index on.
    // An exception that ended the previous worker is raised again here; a
    // worker that cannot be created raises std::system_error.
    void StartDownload(const Data& data, bool single);
    // Replaces the entries (skipping those whose hash is available) and starts
    // from the first one. An empty list does nothing.
    void StartDownloadList(const std::vector<Data>& list);
    // Asks the worker to stop after its current chunk; waits for it when wait.
    void Stop(bool wait);
    void AddAvailableHash(const std::string& hash);

    // The minimum rate of every transfer from the next start on; it starts
    // as the environment gives it (MinimumRateFromEnvironment).
    void SetMinimumRate(const MinimumRate& rate) { transfer_.SetMinimumRate(rate); }

    DownloadStatus Status() const { return status_.load(); }
    // Why the last file ended failed or interrupted, in words for the user:
    // the address (without user information) and what went wrong with it.
    // Written before the status that it explains; empty after a start. Any
    // thread.
    std::string FailureReason() const;
    double Progress() const { return progress_.load(); }

    int32_t EntryIndex() const { return entryIndex_.load(); }
    int64_t ListTotal() const { return listTotal_; }
    const std::vector<Data>& Entries() const { return entries_; }
    const std::string& Checksum() const { return checksum_; }
    const std::vector<std::string>& Checksums() const { return checksums_; }
    // The SHA-256 computed for the single file, or per list entry; empty
    // when none was asked for.
    const std::string& Sha256() const { return sha256_; }
    const std::vector<std::string>& Sha256s() const { return sha256s_; }
    const std::string& Extension() const { return extension_; }
    const std::vector<std::string>& Extensions() const { return extensions_; }
    // Bytes of the current file on disk: the verified size after a download.
    int64_t Offset() const { return offset_.load(); }

private:
    void EndWorker();
    void RunList();
    void Download(const Data& data);
    bool TransferFile(const std::string& url, const Data& data, FileDigests& digests);
    void ReadBodyInto(std::ostream& file, const Data& data);
    void RestartFromZero(DownloadFile& file, const Data& data);
    bool EndedShortOfDescribedSize(const Data& data);
    void RefuseBeyondRecordedSize(const Data& data);
    void Verify(const Data& data, const FileDigests& streamed);
    DownloadStatus VerifySize(const Data& data);
    DownloadStatus VerifyMd5(const Data& data, const std::string& streamed, DownloadStatus result);
    DownloadStatus VerifySha256(const Data& data, const std::string& streamed,
                                DownloadStatus result);
    void EndAs(DownloadStatus status, const Data& data);
    void FinishEntry(DownloadStatus result, const Data& data);
    void SetFailureReason(std::string reason);
    std::string& RecordedChecksum();
    std::string& RecordedSha256();
    std::string& RecordedExtension();

    std::future<void> worker_;
    std::atomic<bool> runFlag_{false};
    std::atomic<double> progress_{0.0};
    std::atomic<DownloadStatus> status_{DownloadStatus::Idle};
    HttpTransfer transfer_;
    std::atomic<int64_t> offset_{0};
    int64_t expectedTotal_ = 0;
    std::string checksum_;
    std::vector<std::string> checksums_;
    std::string sha256_;
    std::vector<std::string> sha256s_;
    std::string extension_;
    std::vector<std::string> extensions_;
    std::vector<Data> entries_;
    std::atomic<int32_t> entryIndex_{-1};
    int64_t listTotal_ = 0;
    std::vector<std::string> availableHashes_;
    mutable std::mutex failureLock_;
    std::string failureReason_;
};

}  // namespace Korvane::UpdateManager
