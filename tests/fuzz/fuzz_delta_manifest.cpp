// A delta's manifest is read by root after the delta's signature, and by the
// maker's tools over the deltas in a catalog: any bytes as the manifest's
// JSON text and as a whole delta. Properties: a manifest that parses is
// valid by its own rules (normal paths, one change a path and a patch, the
// members of each operation in their form) and reads back from its
// formatted text unchanged; a delta's manifest is that of its first entry,
// and no reader of full packages takes it.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "packages/DeltaManifest.h"
#include "packages/PayloadRules.h"
#include "packages/VersionToNumber.h"

using namespace Korvane::Packages;

namespace
{
void Require(bool property)
{
    if (!property)
        std::abort();
}

void RequireValid(const DeltaManifest& manifest)
{
    Require(IsValidSku(manifest.release.sku));
    Require(VersionToNumber(manifest.appliesTo) < VersionToNumber(manifest.release.version));
    Require(manifest.changes.size() <= kMaxDeltaChanges);
    std::set<std::string> paths, patches;
    for (const auto& change : manifest.changes)
    {
        Require(IsNormalPayloadPath(change.path) && NormalEntryName(change.path) == change.path);
        Require(!IsPatchEntryName(change.path));
        Require(paths.insert(change.path).second);
        if (change.kind == DeltaChange::Kind::Patch)
        {
            Require(IsPatchEntryName(change.patch) && patches.insert(change.patch).second);
            Require(change.fromSha256.size() == 64);
        }
        if (change.kind == DeltaChange::Kind::Patch || change.kind == DeltaChange::Kind::File)
            Require(change.sha256.size() == 64);
        if (change.kind == DeltaChange::Kind::Link)
            Require(!change.link.empty());
    }
    DeltaManifest again;
    std::string error;
    Require(ParseDeltaManifest(FormatDeltaManifest(manifest), again, error));
    Require(again == manifest);
    PackageManifest full;
    Require(!ParsePackageManifest(FormatDeltaManifest(manifest), full, error));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    DeltaManifest manifest;
    std::string error;
    if (ParseDeltaManifest(text, manifest, error))
        RequireValid(manifest);
    else
        Require(!error.empty());

    DeltaManifest fromDelta;
    if (ReadDeltaManifest(data, size, fromDelta, error))
    {
        RequireValid(fromDelta);
        if (!CheckDeltaAgainstEntries(data, size, fromDelta, error))
            Require(!error.empty());
    }
    return 0;
}
