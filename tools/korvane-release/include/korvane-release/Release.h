// One release of one product, from its payload folder to the catalog: the
// package (the signed manifest first, then the payload), its signature, the
// disk image holding both, beside the image the deltas from the last
// releases (ReleaseDeltas.h), the product's signed release record (the
// image's and the package's names, sizes and SHA-256, the deltas', an expiry
// and the next serial) and the product's entry in the catalog with the
// image's size, MD5 and permalink and its deltas. Everything is checked
// before anything is written; every file is written under a temporary name
// and renamed into place, the record just before the entry, the entry last.
// The same inputs give the same bytes, but for the record's expiry and
// serial, which say when it was signed.
// Caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "korvane-release/ReleaseDeltas.h"
#include "packages/ReleaseRecord.h"

namespace Korvane::Release
{

struct ReleaseOptions
{
    std::string key;  // the maker's Ed25519 private key, PEM
    std::string catalog;
    std::string sku;
    std::string version;
    std::string name;                       // the product's name for a new entry (default: the SKU)
    std::vector<std::string> uninstallers;  // payload paths
    bool allowSame = false;                 // republish the catalog's current version
    std::string trustedKeys;  // the key set the shipped updater carries, or empty
    std::string productPage;  // the product's page, or empty to keep the entry's
    std::string notesFile;    // this release's notes (HTML), or empty for none
    bool atRoot = false;      // the payload may put entries at the target's root
    int64_t lifetime = Packages::kDefaultRecordLifetimeSeconds;  // of the release record
    std::string previousKeys;  // public keys that may have signed the catalog's record
    size_t deltas = kDefaultDeltas;  // from how many of the last releases a delta is made
    double maxDeltaShare = kDefaultMaxDeltaShare;  // of the full image, a delta's most
    std::string payload;
};

// Throws std::runtime_error with what was refused and why; prints each file
// it wrote to out, and progress and notices to err.
void PublishRelease(const ReleaseOptions& options, std::ostream& out, std::ostream& err);

}  // namespace Korvane::Release
