/*
 * Builds the check that decides, from a release record, whether an image may be downloaded and
 * which size and hash it must have. ReleaseRecordVetting completes the settings and returns a
 * function that fetches the record, reads it with the trusted keys, compares it with what is
 * expected and stores it. Only then does it put the image's size and SHA-256 into the download's
 * data. The first step that fails ends the check with a reason in failure; DownloadStatus::Running
 * means that the download may go on.
 */
#include "updatemanager/ReleaseRecordVetting.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "basictools/CLog.h"
#include "basictools/Descriptor.h"
#include "basictools/FailureTexts.h"
#include "basictools/FileReplacement.h"
#include "network/HttpTransfer.h"
#include "network/RedactedUrl.h"
#include "packages/PackageReceipt.h"
#include "packages/ReleaseRecord.h"
#include "platform/CarriedFiles.h"
#include "platform/SystemPaths.h"

namespace Korvane::UpdateManager
{

namespace
{
const char* const kCategory = "download";
const char* const kSkewVariable = "KORVANE_CLOCK_SKEW_SECONDS";

// The serial of the release the receipt says is installed; 0 when none is,
// or the receipt predates release records.
uint64_t InstalledSerial(const std::string& folder, const std::string& sku)
{
    Packages::PackageReceipt receipt;
    std::string ignored;
    // An unreadable receipt is treated like a missing one and its reason is dropped. The serial is
    // unsigned, so none lies below the 0 returned here.
    if (!Packages::ReadReceipt(folder, sku, receipt, ignored))
        return 0;
    return receipt.releaseSerial;
}

// Fetches the record's bytes; the status tells a server that could not be
// reached (try again) from one that answered something unusable.
DownloadStatus Fetch(HttpTransfer& transfer, const std::string& url, std::string& text,
                     std::string& failure)
{
    std::ostringstream body;
    // The record is wanted from its first byte, so an offset set earlier on this transfer must not
    // apply.
    transfer.SetStartOffset(0);
    transfer.Open(url, {});
    if (!transfer.Accepted())
    {
        failure = FailureText(Failure::RecordUnfetched, {{"REASON", transfer.Failure()}});
        return transfer.State() == TransferState::ConnectionFailed ? DownloadStatus::Interrupted
                                                                   : DownloadStatus::Failed;
    }
    // The limit is tested before the transfer's state, so an oversized record ends as Failed and
    // not as an interruption to be tried again.
    const bool within = transfer.ReadBody(body, static_cast<int64_t>(Packages::kMaxReleaseRecordBytes));
    if (!within)
    {
        failure = FailureText(
            Failure::RecordTooLong,
            {{"URL", UrlWithoutUserInfo(url)},
             {"N", std::to_string(Packages::kMaxReleaseRecordBytes)}});
        return DownloadStatus::Failed;
    }
    // A body that stops early counts as Interrupted. The transfer's own reason is preferred;
    // without one, the text gives the number of bytes read.
    if (transfer.State() != TransferState::Complete)
    {
        const std::string why = transfer.Failure();
        failure = FailureText(
            Failure::RecordUnfetched,
            {{"REASON", why.empty() ? FailureText(Failure::DownloadBrokeOff,
                                                  {{"URL", UrlWithoutUserInfo(url)},
                                                   {"N", std::to_string(transfer.BytesRead())}})
                                    : why}});
        return DownloadStatus::Interrupted;
    }
    text = body.str();
    // Running stands for success here; the vetting function returns at once on any other value.
    return DownloadStatus::Running;
}

// Opens the parent folder and replaces the file by its name inside it: "/a/dl/x.rec" gives the
// folder "/a/dl" and the name "x.rec". A bare name has an empty parent, which cannot be opened, so
// it fails. O_NOFOLLOW also refuses a folder whose last path part is a link.
bool Keep(const std::string& path, const std::string& text, std::string& error)
{
    const boost::filesystem::path file(path);
    const Descriptor folder(
        open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.Get() < 0)
    {
        error = "cannot open the download folder " + file.parent_path().string();
        return false;
    }
    return ReplaceFile(folder.Get(), file.filename().string(), text, 0600, error);
}
}  // namespace

// Unset or empty gives the default silently. "120" gives 120 and "0" is accepted; "120s" leaves
// the "s" unread and "-5" is negative, so both give the default with a warning.
int64_t AllowedClockSkewSeconds()
{
    const char* text = std::getenv(kSkewVariable);
    if (!text || !*text)
        return Packages::kDefaultClockSkewSeconds;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (*end != '\0' || value < 0)
    {
        CLog::GetInstance()->Log(kCategory, CLog::Warning, kSkewVariable, " is not a number of ",
                                 "seconds; allowing the default ",
                                 Packages::kDefaultClockSkewSeconds, " s of clock skew");
        return Packages::kDefaultClockSkewSeconds;
    }
    return static_cast<int64_t>(value);
}

// Empty paths and a negative skew mean "not set" and are filled in once, here. The returned
// function holds its own copy of the settings, so it does not depend on the caller's object when
// it runs later.
BackgroundDownloader::Vetting ReleaseRecordVetting(RecordVettingSettings settings)
{
    if (settings.trustedKeysFile.empty())
        settings.trustedKeysFile = Platform::FindCarriedFile(Platform::kPackageKeysName);
    if (settings.receiptsFolder.empty())
        settings.receiptsFolder = Platform::ReceiptsFolder();
    if (settings.clockSkewSeconds < 0)
        settings.clockSkewSeconds = AllowedClockSkewSeconds();
    return [settings](HttpTransfer& transfer, BackgroundDownloader::Data& data,
                      std::string& failure)
    {
        const std::string url = Packages::ReleaseRecordUrl(settings.imageUrl);
        const std::string shown = UrlWithoutUserInfo(url);
        std::string text;
        const DownloadStatus fetched = Fetch(transfer, url, text, failure);
        if (fetched != DownloadStatus::Running)
            return fetched;
        Packages::TrustedKeys keys;
        std::string error;
        // Without a key file Load is not called and error stays empty, which is why the message
        // falls back to "none found". The keys are loaded when the check runs, not when it is
        // built.
        if (settings.trustedKeysFile.empty() || !keys.Load(settings.trustedKeysFile, error))
        {
            failure = FailureText(Failure::RecordKeysUnusable,
                                  {{"S", settings.sku},
                                   {"ERROR", error.empty() ? "none found" : error}});
            return DownloadStatus::Failed;
        }
        Packages::ReleaseRecord record;
        if (!Packages::ReadReleaseRecord(text, keys, record, error))
        {
            failure = FailureText(Failure::RecordUnreadable,
                                  {{"S", settings.sku}, {"URL", shown}, {"WHY", error}});
            return DownloadStatus::Failed;
        }
        // The expectation comes from this side, not from the record: the announced version, the
        // present time and the serial of the installed release as the lower bound. Clock and
        // receipt are read at the time of the check, since it may run long after it was built.
        Packages::RecordExpectation expected;
        expected.sku = settings.sku;
        expected.version = settings.announcedVersion;
        expected.now = static_cast<int64_t>(std::time(nullptr));
        expected.clockSkewSeconds = settings.clockSkewSeconds;
        expected.lowestSerial = InstalledSerial(settings.receiptsFolder, settings.sku);
        if (!Packages::CheckReleaseRecord(record, expected, error))
        {
            failure = error;
            return DownloadStatus::Failed;
        }
        // Stores the text as it was fetched, not a rewritten form of the parsed record. A failure
        // here leaves the size and hash in data untouched.
        if (!Keep(settings.keepAs, text, error))
        {
            failure = FailureText(Failure::RecordNotKept, {{"ERROR", error}});
            return DownloadStatus::Failed;
        }
        CLog::GetInstance()->Log(kCategory, CLog::Info, "Release record of SKU ", record.sku,
                                 ", version ", record.version, ": serial ", record.serial,
                                 ", expires ", Packages::FormatUtcTime(record.expires),
                                 ", image of ", record.image.size, " bytes");
        // Replaces the size that StartDownload took from the product's description, so the record
        // has the last word.
        data.expectedSize = record.image.size;
        data.sha256 = record.image.sha256;
        return DownloadStatus::Running;
    };
}

}  // namespace Korvane::UpdateManager
