// The files the updater carries with it (the helper, its property list, the
// trusted package keys and the stand-in tools), found from the running
// executable's own path so that the build tree and an installed tree work
// alike: "<executable folder>/../libexec/korvane". A sandbox with a "resources" folder carries them
// there instead. Pure look-ups, any thread.
#pragma once

#include <string>

namespace Korvane::Platform
{

extern const char* const kHelperExecutableName;    // "InstallHelper"
extern const char* const kHelperPropertyListName;  // "InstallHelper-Info.plist"
// The public keys that package signatures are checked against.
extern const char* const kPackageKeysName;  // "package-keys.pem"

std::string CarriedFilesFolder();

// The absolute path of a carried file, or the empty text when it is missing.
std::string FindCarriedFile(const std::string& name);

}  // namespace Korvane::Platform
