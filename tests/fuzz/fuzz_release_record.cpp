// A release record comes from the server before anything else of a release,
// so its reader sees any bytes a hostile server or proxy sends: any bytes as
// a record file (the signature is not checked here, so that the fuzzer
// reaches the record behind it). Properties: a record that parses has every
// field in its valid form, its deltas included (each from an older version,
// no version twice), and its formatted text reads back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "packages/JsonText.h"
#include "packages/PackageManifest.h"
#include "packages/ReleaseRecord.h"
#include "packages/VersionToNumber.h"

using namespace Korvane::Packages;

namespace
{
void Require(bool property)
{
    if (!property)
        std::abort();
}

void RequireValid(const ReleaseFile& file)
{
    Require(!file.name.empty() && file.name.find('/') == std::string::npos);
    Require(file.size > 0);
    Require(file.sha256.size() == 64);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    ReleaseRecord record;
    std::string error;
    if (!ParseReleaseRecord(text, record, error))
    {
        Require(!error.empty());
        return 0;
    }
    Require(IsValidSku(record.sku));
    Require(IsComparableVersion(record.version));
    Require(record.serial > 0);
    RequireValid(record.image);
    RequireValid(record.package);
    Require(record.deltas.size() <= kMaxRecordDeltas);
    for (size_t i = 0; i < record.deltas.size(); ++i)
    {
        const ReleaseDelta& delta = record.deltas[i];
        RequireValid(delta.file);
        Require(IsComparableVersion(delta.from));
        Require(VersionToNumber(delta.from) < VersionToNumber(record.version));
        for (size_t j = 0; j < i; ++j)
            Require(VersionToNumber(record.deltas[j].from) != VersionToNumber(delta.from));
    }
    int64_t expires = 0;
    Require(ParseUtcTime(FormatUtcTime(record.expires), expires) && expires == record.expires);
    std::string again = "{\"signed\":";
    AppendJsonText(again, FormatReleaseRecord(record));
    again += ",\"signature\":\"" + std::string(128, '0') + "\"}";
    ReleaseRecord read;
    Require(ParseReleaseRecord(again, read, error));
    Require(read == record);
    return 0;
}
