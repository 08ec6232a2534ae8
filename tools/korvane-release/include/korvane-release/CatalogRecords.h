// The signed release records of a catalog: <type>/<SKU>.release beside each
// entry <type>/<SKU>.json, one per product, signed again with a serial one
// higher at every release and every refresh. Whoever can write the catalog
// folder can edit a record, or put a link or a FIFO at its name: a record is
// read only when it is a file itself, and its serial is taken, or it is
// signed again, only when the releasing key signed it as it is and the user
// running the tool wrote it (an earlier genuine record put back by someone
// else is signed as well as the latest). Caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "korvane-release/ReleasingKey.h"
#include "packages/ReleaseRecord.h"

namespace Korvane::Release
{

// "<SKU>.release".
std::string RecordName(const std::string& sku);

// The record of sku in the folder (a type folder's descriptor, which the
// caller holds; shown is the record's path for messages), or none when there
// is no file of that name. Throws std::runtime_error naming the record and
// the SKU when it is not a file (a link, a FIFO, a folder), is larger than a
// record may be, does not read as a record that the key signed, names
// another SKU, or belongs to another user.
std::optional<Packages::ReleaseRecord> ReadCatalogRecord(int folder, const std::string& shown,
                                                         const std::string& sku,
                                                         const ReleasingKey& key);

// The same for <catalog>/<type>, reached without following a link; none
// when that folder does not exist yet.
std::optional<Packages::ReleaseRecord> ReadCatalogRecord(const std::string& catalog,
                                                         const std::string& type,
                                                         const std::string& sku,
                                                         const ReleasingKey& key);

// Makes record the next signing after previous: a serial one higher (1 when
// there is none) and an expiry lifetime seconds after now by the real clock,
// never SOURCE_DATE_EPOCH: a record says how fresh the release is, and its
// expiry is what bounds a freeze.
void TakeNextSigning(Packages::ReleaseRecord& record,
                     const std::optional<Packages::ReleaseRecord>& previous, int64_t lifetime);

// The record file's text, signed with the key; throws std::runtime_error
// when OpenSSL cannot sign.
std::string SignedRecordText(const Packages::ReleaseRecord& record, const ReleasingKey& key);

// "serial 3, expires 2027-01-12T04:00:00Z", for the lines the tools print.
std::string DescribeSigning(const Packages::ReleaseRecord& record);

}  // namespace Korvane::Release
