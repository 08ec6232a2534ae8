// What the package installer reads before it extracts anything: the package,
// copied once into a private staging folder of the user the installer runs as
// (root), and its detached signature. Verification and extraction both use the
// staged bytes, so the user-owned original may change at any moment without
// effect. The staged file is unlinked as soon as it is made: it lives only as
// an open descriptor, so nothing of it stays behind on any path, not even when
// the installer is killed. For single-threaded tools.
#pragma once

#include <cstddef>
#include <string>

namespace Korvane::Tools
{

// Creates the folder with mode 0700 when it is missing; false when it is not a
// folder (links are not followed) owned by this process's effective user that
// nobody else may enter.
bool PreparePrivateFolder(const std::string& folder, std::string& error);

// Reads a detached signature file once, without following a link in its last
// component: it must be a regular file of exactly the signature's size.
bool ReadSignatureFile(const std::string& path, std::string& signature, std::string& error);

class StagedPackage
{
public:
    StagedPackage() = default;
    ~StagedPackage();
    StagedPackage(const StagedPackage&) = delete;
    StagedPackage& operator=(const StagedPackage&) = delete;

    // Opens the package once, without following a link in its last component,
    // requires a regular file, copies it into a new 0600 file in the staging
    // folder (which must pass PreparePrivateFolder) and maps the copy.
    bool Stage(const std::string& package, const std::string& stagingFolder, std::string& error);

    const unsigned char* Data() const;
    size_t Size() const { return size_; }

private:
    int file_ = -1;
    void* mapped_ = nullptr;
    size_t size_ = 0;
};

}  // namespace Korvane::Tools
