// The commands that sign release records without making a release: refresh
// signs every record of a catalog again, with a new expiry and the next
// serial, for a daily job that keeps the records from expiring; record makes
// the record of a product whose image and package were made by other means.
// Neither writes anything but records, each under a temporary name renamed
// into place, and neither signs a record that the releasing key did not sign
// as it is. Caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "packages/ReleaseRecord.h"

namespace Korvane::Release
{

struct RecordOptions
{
    std::string key;           // the maker's Ed25519 private key, PEM
    std::string previousKeys;  // public keys that may have signed the records, or empty
    std::string catalog;
    std::string sku;  // record only
    int64_t lifetime = Packages::kDefaultRecordLifetimeSeconds;
};

// Signs every record of the catalog (<type>/<SKU>.release) again after
// checking it: signed by the key (or a previous key), naming the version
// that its entry <type>/<SKU>.json announces and the image that the entry's
// permalink names, which must still have the recorded size, and the deltas
// the entry lists, whose files must still have theirs (no file is read).
// The record keeps its deltas. One line per record to out; a record that
// fails a check is not signed, and one line on err names its SKU and the
// field. Returns the number of such records. Throws std::runtime_error when
// no record can be refreshed at all: the key is unusable, the catalog cannot
// be read, or it holds no record.
size_t RefreshRecords(const RecordOptions& options, std::ostream& out, std::ostream& err);

// Makes the record of the product options.sku: reads the image that its
// entry soft/SKU.json names below files/, finds the one package the image
// holds with its signature, checks that its manifest releases SKU at the
// entry's version and that the installer would take it, hashes image and
// package and each delta the entry lists (a delta of SKU from its
// from_version to that version, below files/), and signs the record with
// the serial after the catalog's. Throws
// std::runtime_error with what was refused and why; nothing is written then.
void MakeRecord(const RecordOptions& options, std::ostream& out);

}  // namespace Korvane::Release
