// The deltas of a release: beside the full image, one signed delta package
// from each of the last releases whose packages the catalog keeps in files/
// ("SKU_V.pkg" with its ".sig"), named "SKU_NEW_from_OLD.delta.pkg" with its
// ".sig", served as plain files the updater downloads directly. An old
// package is used only when it is a file of its own (no link, no FIFO), its
// signature is one of the releasing key's (or a previous key's), and its
// manifest releases the SKU at the version its name gives: a delta states
// that every path it does not name is unchanged, so it is made only against
// what the maker really released. Each release that gets no delta is named
// in one line: its package is unusable, the delta would be larger than the
// share of the full image it may take, or it would be refused for its name.
// Caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "basictools/FileReplacement.h"
#include "korvane-release/CatalogFolder.h"
#include "korvane-release/DeltaWriter.h"
#include "korvane-release/ReleasingKey.h"
#include "packages/PackageFiles.h"
#include "packages/ReleaseRecord.h"

namespace Korvane::Release
{

// The most deltas one release makes, and the defaults of its options.
inline constexpr size_t kMaxDeltasPerRelease = 16;
inline constexpr size_t kDefaultDeltas = 2;
inline constexpr double kDefaultMaxDeltaShare = 0.5;

// What a delta's file is called beside the release's image.
extern const char* const kDeltaExtension;  // ".delta.pkg"
std::string DeltaName(const std::string& sku, const std::string& version,
                      const std::string& from);

struct DeltaRequest
{
    std::string sku;
    std::string version;  // of the new release
    const CatalogFolder* files = nullptr;
    const Packages::MappedPackage* package = nullptr;  // the new release's
    Packages::PackageManifest manifest;                 // its manifest
    uint64_t imageSize = 0;
    long long stamp = 0;
    size_t count = kDefaultDeltas;
    double maxShare = kDefaultMaxDeltaShare;
    int level = 0;  // the patches' zstd level; 0 for FilePatch's
    const ReleasingKey* key = nullptr;
    // Throws when an updater that carries the trusted keys would refuse the
    // signature of these bytes.
    std::function<void(const unsigned char*, size_t, const std::string&)> checkSignature;
    // Why another product's entry already names the file, or the empty text.
    std::function<std::string(const std::string&)> nameTaken;
};

struct PublishedDelta
{
    Packages::ReleaseDelta record;  // from, file name, size, SHA-256
    std::string md5;
    DeltaCounts counts;
    std::unique_ptr<FileReplacement> package;
    std::unique_ptr<FileReplacement> signature;
};

// The old releases a delta is made from: the versions of files/SKU_V.pkg
// older than the new version, newest first, at most count of them.
std::vector<std::string> DeltaCandidates(int files, const std::string& sku,
                                         const std::string& version, size_t count);

// Makes, signs and checks the deltas, each under temporary names in files/
// that the caller commits with the rest of the release (or drops). Lines
// for the releases that get none go to err.
std::vector<PublishedDelta> MakeReleaseDeltas(const DeltaRequest& request, std::ostream& err);

}  // namespace Korvane::Release
