// What the package installer reads before it extracts anything: the package,
// copied once into a private staging folder of the user the installer runs as
// (root). The copy streams through one fixed buffer that also feeds its
// SHA-256, so the package is read once and never held whole in memory,
// whatever its size. Verification and extraction both use the staged copy,
// so the user-owned original may change at any moment without effect. The
// staged file is unlinked as soon as it is made: it lives only as an open
// descriptor, so nothing of it stays behind on any path, not even when the
// installer is killed. For single-threaded tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "basictools/Descriptor.h"
#include "standins/SpaceBudget.h"

namespace Korvane::Tools
{

// Creates the folder with mode 0700 when it is missing; false when it is not a
// folder (links are not followed) owned by this process's effective user that
// nobody else may enter.
bool PreparePrivateFolder(const std::string& folder, std::string& error);

class StagedPackage
{
public:
    StagedPackage() = default;
    StagedPackage(const StagedPackage&) = delete;
    StagedPackage& operator=(const StagedPackage&) = delete;

    // Copies the package from a descriptor opened with the client's rights
    // into a new 0600 file in the staging folder (which must pass
    // PreparePrivateFolder), hashing what it copies. A package larger than
    // the limit, or one the budget shared with other running installers
    // cannot take, is refused before anything is copied; a file that grows
    // or shrinks while it is copied is refused too.
    bool Stage(int package, const std::string& stagingFolder, SpaceBudget& budget,
               std::string& error);

    // The staged copy, read-only for the installer's readers (which rewind
    // it); -1 before Stage succeeded.
    int File() const { return file_.Get(); }
    uint64_t Size() const { return size_; }
    // Lower-case hexadecimal SHA-256 of the staged bytes.
    const std::string& Sha256() const { return sha256_; }

private:
    Descriptor file_;
    uint64_t size_ = 0;
    std::string sha256_;
};

}  // namespace Korvane::Tools
