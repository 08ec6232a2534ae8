// What the package installer reads before it extracts anything: the package,
// copied once into a private staging folder of the user the installer runs as
// (root), and its detached signature. Verification and extraction both use the
// staged bytes, so the user-owned original may change at any moment without
// effect. The staged file is unlinked as soon as it is made: it lives only as
// an open descriptor, so nothing of it stays behind on any path, not even when
// the installer is killed. For single-threaded tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
    ~StagedPackage();
    StagedPackage(const StagedPackage&) = delete;
    StagedPackage& operator=(const StagedPackage&) = delete;

    // Copies the package from a descriptor opened with the client's rights
    // into a new 0600 file in the staging folder (which must pass
    // PreparePrivateFolder) and maps the copy. A package larger than the
    // limit, or one the budget shared with other running installers cannot
    // take, is refused before anything is copied; copying stops at the size
    // taken if the file grows.
    bool Stage(int package, const std::string& stagingFolder, SpaceBudget& budget,
               std::string& error);

    const unsigned char* Data() const;
    size_t Size() const { return size_; }

private:
    int file_ = -1;
    void* mapped_ = nullptr;
    size_t size_ = 0;
};

}  // namespace Korvane::Tools
