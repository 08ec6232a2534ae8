// Signed release records for tests: the record of a package made at test
// time (its name, size and SHA-256, and by default the SKU and version its
// manifest names), signed with the build's development key or a key made at
// test time, written where the updater and root look for it. Single-threaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "packages/ReleaseRecord.h"
#include "support/PackageSignatures.h"

namespace Korvane::Test
{

struct RecordOptions
{
    std::string sku;      // empty: the SKU of the package's manifest
    std::string version;  // empty: the manifest's version
    uint64_t serial = 1;
    // Seconds since the epoch; none: a week from now.
    std::optional<int64_t> expires;
    // The image the package travels in, described by its real name, size and
    // SHA-256; empty: a stand-in image that no test downloads.
    std::string image;
    std::string privateKey = DevelopmentPrivateKey();
};

// The record of package as options describe it; throws std::runtime_error
// when the package cannot be read, or when options name no SKU or version
// and the package has no manifest.
Packages::ReleaseRecord RecordOf(const std::string& package, const RecordOptions& options = {});

// The record file's text, signed with privateKey.
std::string SignedRecordText(const Packages::ReleaseRecord& record,
                             const std::string& privateKey = DevelopmentPrivateKey());

// Writes the signed record of package to file (by default the package's
// path + ".release", where root's tests hand it over) and returns file.
std::string WriteReleaseRecord(const std::string& package, const RecordOptions& options = {},
                               std::string file = {});

}  // namespace Korvane::Test
