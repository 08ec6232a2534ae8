// The check that runs before a byte of a product's image is downloaded: its
// release record is fetched from beside the image's address, read past a
// signature of one of the keys the updater carries, and must name this
// product and the version its description announced, be unexpired (within
// the allowed clock skew) and not older, by serial, than the installed
// release. The record then sets the image's exact size and SHA-256 for the
// download, and is kept beside the image, where the installation hands it to
// root. Built on the owner's thread; the vetting itself runs on the
// downloader's worker and touches nothing but its copies and the record file.
#pragma once

#include <cstdint>
#include <string>

#include "network/BackgroundDownloader.h"

namespace Korvane::UpdateManager
{

struct RecordVettingSettings
{
    std::string sku;
    std::string announcedVersion;
    std::string imageUrl;
    std::string keepAs;            // where the record is written once checked
    std::string trustedKeysFile;   // empty: the keys the updater carries
    std::string receiptsFolder;    // empty: the machine's receipts
    int64_t clockSkewSeconds = -1; // below 0: KORVANE_CLOCK_SKEW_SECONDS, else the default
};

BackgroundDownloader::Vetting ReleaseRecordVetting(RecordVettingSettings settings);

// The clock skew a record's expiry is allowed, in seconds: the environment's
// KORVANE_CLOCK_SKEW_SECONDS, or the default (logged when unusable). The
// check before root is asked allows the same as the download's.
int64_t AllowedClockSkewSeconds();

// The record kept beside a downloaded image.
inline std::string ReleaseRecordPathOf(const std::string& image)
{
    return image + ".release";
}

}  // namespace Korvane::UpdateManager
