// The privileged helper's configuration, written by blessing next to the
// installed helper and read by the helper at start: who may ask it to run
// commands, which installer and target those commands must name, and which
// keys a package must be signed with.
// Plain value type; the file functions may be called from any thread.
#pragma once

#include <string>

namespace Korvane::Platform
{

struct HelperConfiguration
{
    std::string permittedExecutable;  // real path of the blessing updater
    unsigned permittedUid = 0;        // the user that updater runs as
    std::string installerPath;
    std::string installTarget;
    // The PEM file of the public keys whose package signatures the package
    // installer trusts; empty (or absent from the file) means none.
    std::string packagePublicKeys;
};

// JSON file; false when it cannot be written (or read, or lacks a field).
bool WriteHelperConfiguration(const std::string& path, const HelperConfiguration& configuration);
bool ReadHelperConfiguration(const std::string& path, HelperConfiguration& configuration);

}  // namespace Korvane::Platform
