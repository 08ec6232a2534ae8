// The updater's check before it asks root, timed by bench/run as one step of
// a whole update: release_check_bench PACKAGE RECORD KEYS SKU VERSION. Exit
// status 0 when the package is the release its record names, 1 with the
// reason otherwise.
#include <iostream>
#include <string>

#include "packages/ReleaseCheck.h"
#include "platform/SystemPaths.h"

int main(int argc, char** argv)
{
    if (argc != 6)
    {
        std::cerr << "usage: release_check_bench PACKAGE RECORD KEYS SKU VERSION" << std::endl;
        return 2;
    }
    Korvane::Packages::ReleaseCheck expected;
    expected.sku = argv[4];
    expected.announcedVersion = argv[5];
    expected.receiptsFolder = Korvane::Platform::ReceiptsFolder();
    expected.recordFile = argv[2];
    Korvane::Packages::PackageManifest manifest;
    std::string reason;
    if (Korvane::Packages::CheckReleaseBeforeInstall(argv[1], argv[3], expected, manifest, reason))
        return 0;
    std::cerr << reason << std::endl;
    return 1;
}
