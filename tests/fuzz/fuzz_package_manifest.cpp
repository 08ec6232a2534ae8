// Package manifests come from whoever serves the package: the updater reads
// them before it checks anything else of a refused package, the installer
// after the signature. Any bytes as the manifest's JSON text and as a whole
// package. Properties: a manifest that parses is valid by its own rules and
// reads back from its formatted text unchanged; a package's manifest is that
// of its first entry.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "packages/PackageManifest.h"
#include "packages/VersionToNumber.h"

using namespace Korvane::Packages;

namespace
{
void Require(bool property)
{
    if (!property)
        std::abort();
}

void RequireValid(const PackageManifest& manifest)
{
    Require(IsValidSku(manifest.sku));
    Require(Korvane::Packages::VersionToNumber(manifest.version) != 0);
    for (const auto& path : manifest.uninstallers)
        Require(IsNormalPayloadPath(path) && NormalEntryName(path) == path);
    PackageManifest again;
    std::string error;
    Require(ParsePackageManifest(FormatPackageManifest(manifest), again, error));
    Require(again == manifest);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    PackageManifest manifest;
    std::string error;
    if (ParsePackageManifest(text, manifest, error))
        RequireValid(manifest);
    else
        Require(!error.empty());

    PackageManifest fromPackage;
    if (ReadPackageManifest(data, size, fromPackage, error))
    {
        RequireValid(fromPackage);
        CheckManifestAgainstEntries(data, size, fromPackage, error);
    }
    const std::string normal = NormalEntryName(text);
    Require(normal.empty() || IsNormalPayloadPath(normal) || normal.size() > kMaxPayloadPathLength);
    return 0;
}
