// The release record: a small statement, signed with the maker's key, of what
// a product's current release is and until when that statement holds. It
// names the SKU and the version, the disk image and the package inside it by
// name, size and SHA-256, an expiry time and a serial that grows with every
// signing of that SKU. The updater checks it before it downloads a byte of
// the image and hashes the image against it while it downloads; root checks
// it again and verifies the package by streaming its SHA-256 against it. So a
// server that keeps answering with a genuine but old release is found out
// within the expiry, and no byte that the maker did not vouch for is parsed.
//
// The file ("<image name>.release" where it is served) is one JSON object:
//
//   {"signed": "<the record, itself a JSON object, as one text>",
//    "signature": "<128 hexadecimal digits: Ed25519 over kRecordContext + signed>"}
//
// so the signature covers exact bytes and no JSON has to be written the same
// way twice. Pure functions over texts; any thread.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "packages/PackageSignature.h"

namespace Korvane::Packages
{

// Real records are a few hundred bytes, a few KiB with deltas; a larger
// file is refused before it is parsed.
inline constexpr size_t kMaxReleaseRecordBytes = 64 * 1024;

// Appended to the image's address, and to its file name in a catalog.
extern const char* const kReleaseRecordSuffix;  // ".release"

// Signed in front of the record, so that a record's signature can never pass
// for a package's, or the other way round.
extern const char* const kRecordContext;  // "korvane release record v1\n"

// Default lifetime of a signed record, and the clock skew tolerated by
// default when it is checked.
inline constexpr int64_t kDefaultRecordLifetimeSeconds = 7 * 24 * 3600;
inline constexpr int64_t kDefaultClockSkewSeconds = 300;

struct ReleaseFile
{
    std::string name;    // a plain file name: no "/", not "." or ".."
    int64_t size = 0;    // bytes
    std::string sha256;  // 64 lower-case hexadecimal digits

    bool operator==(const ReleaseFile& other) const
    {
        return name == other.name && size == other.size && sha256 == other.sha256;
    }
};

// A delta release beside the image: the signed package that turns the
// release "from" into this one (DeltaManifest.h), served as a plain file
// with its ".sig" beside it.
struct ReleaseDelta
{
    std::string from;  // the version it applies to, older than the record's
    ReleaseFile file;

    bool operator==(const ReleaseDelta& other) const
    {
        return from == other.from && file == other.file;
    }
};

// More deltas than any release publishes.
inline constexpr size_t kMaxRecordDeltas = 32;

struct ReleaseRecord
{
    std::string sku;      // IsValidSku
    std::string version;  // valid under VersionToNumber
    uint64_t serial = 0;  // at least 1
    int64_t expires = 0;  // seconds since the epoch, UTC
    ReleaseFile image;
    ReleaseFile package;
    // Optional: readers that know nothing of deltas ignore the member.
    std::vector<ReleaseDelta> deltas;

    bool operator==(const ReleaseRecord& other) const
    {
        return sku == other.sku && version == other.version && serial == other.serial &&
               expires == other.expires && image == other.image && package == other.package &&
               deltas == other.deltas;
    }
};

// The record as the text that is signed: compact JSON, members in a fixed
// order, the expiry as FormatUtcTime. "deltas" comes last and only when
// there are deltas, so that a record without them is the same text as
// before deltas existed:
//   ...,"package":{...},"deltas":[{"from":"1.0","name":N,"size":S,"sha256":H}]
std::string FormatReleaseRecord(const ReleaseRecord& record);

// The whole file: the formatted record and its signature with key (an
// Ed25519 private key). False with the reason when OpenSSL cannot sign.
bool SignReleaseRecord(const ReleaseRecord& record, EVP_PKEY* key, std::string& fileText,
                       std::string& error);

// Reads a record file's text without checking its signature (the maker's
// tools read their own catalog's serial this way). False with a reason that
// names the field: larger than kMaxReleaseRecordBytes, not JSON, a missing or
// repeated member ("no \"expires\" member"), a member of the wrong form;
// for "deltas", a list of at most kMaxRecordDeltas objects, each "from" a
// version older than the record's and named by one delta only, "name",
// "size" and "sha256" as for the image.
bool ParseReleaseRecord(const std::string& fileText, ReleaseRecord& record, std::string& error);

// ParseReleaseRecord, and the signature is one of keys' over the signed text.
// The signature is checked before the record inside is parsed, so nobody but
// a key holder reaches that parser.
bool ReadReleaseRecord(const std::string& fileText, const TrustedKeys& keys,
                       ReleaseRecord& record, std::string& error);

// What a record must say to be used for one installation.
struct RecordExpectation
{
    std::string sku;
    std::string version;          // the version described, or the manifest's
    int64_t now = 0;              // seconds since the epoch
    int64_t clockSkewSeconds = kDefaultClockSkewSeconds;
    uint64_t lowestSerial = 0;    // the installed receipt's, 0 when none
};

// False with a reason naming the SKU, what was expected and what came:
// another SKU or version, a serial lower than lowestSerial, or an expiry more
// than clockSkewSeconds before now (the reason then gives the expiry and says
// that the maker must sign the record again).
bool CheckReleaseRecord(const ReleaseRecord& record, const RecordExpectation& expected,
                        std::string& reason);

// "2027-01-12T04:00:00Z"; and back, false for any other form.
std::string FormatUtcTime(int64_t secondsSinceEpoch);
bool ParseUtcTime(const std::string& text, int64_t& secondsSinceEpoch);

// The record's address for an image's address: the suffix goes after the
// path, before any query ("https://cdn/f/A_2.dmg?t=1" gives
// "https://cdn/f/A_2.dmg.release?t=1").
std::string ReleaseRecordUrl(const std::string& imageUrl);

}  // namespace Korvane::Packages
