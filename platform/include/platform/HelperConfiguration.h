// The privileged helper's configuration, written by blessing next to the
// installed helper (or by the Debian package's maintainer scripts into the
// package's helper home) and read by the helper at start: which clients (an
// updater's real path and the user it runs as, or every user for the
// package's own updater) may ask it to run commands,
// which installer and target those commands must name, and which keys a
// package must be signed with. Every blessing adds its updater to the clients
// that earlier blessings permitted, so one helper serves every product and
// user whose updater an administrator approved. Plain value type; the file
// functions may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Korvane::Platform
{

struct PermittedClient
{
    std::string executable;  // real path of a blessing updater
    unsigned uid = 0;        // the user that updater ran as
    // What root installs rests on signatures, not on who asks: a root-owned
    // updater that a package installed may ask for every user ("uid": "any").
    bool anyUser = false;

    bool operator==(const PermittedClient& other) const
    {
        return executable == other.executable && uid == other.uid && anyUser == other.anyUser;
    }
};

struct HelperConfiguration
{
    // The most clients kept; the oldest blessing gives way to a new one.
    static constexpr size_t kMaxPermittedClients = 64;

    std::vector<PermittedClient> permittedClients;  // oldest first
    std::string installerPath;
    std::string installTarget;
    // The PEM file of the public keys whose package signatures the package
    // installer trusts; empty (or absent from the file) means none.
    std::string packagePublicKeys;
    // The most that all running package installers may write at once (their
    // staged copies and extracted payloads together; so also the largest
    // package), and the free space that must remain on the staging folder's
    // and the target's file systems while they copy and extract
    // ("max_package_bytes" and "free_space_reserve_bytes"; absent means these
    // defaults).
    static constexpr uint64_t kDefaultMaxPackageBytes = 8ull << 30;
    static constexpr uint64_t kDefaultFreeSpaceReserveBytes = 1ull << 30;
    uint64_t maxPackageBytes = kDefaultMaxPackageBytes;
    uint64_t freeSpaceReserveBytes = kDefaultFreeSpaceReserveBytes;
    // How far root's clock may run ahead of the maker's before a release
    // record counts as expired ("clock_skew_seconds"; absent means the
    // default, the same as the release records' own; below 0 counts as 0).
    static constexpr int64_t kDefaultClockSkewSeconds = 300;
    int64_t clockSkewSeconds = kDefaultClockSkewSeconds;

    bool Permits(const std::string& executable, unsigned uid) const;
    // Adds a client (or moves it to the newest place), dropping the oldest
    // beyond the limit.
    void Permit(const PermittedClient& client);
};

// The JSON text of the file, for a caller that writes it itself.
std::string HelperConfigurationText(const HelperConfiguration& configuration);

// JSON file; false when it cannot be written (or read, or lacks a field).
bool WriteHelperConfiguration(const std::string& path, const HelperConfiguration& configuration);
bool ReadHelperConfiguration(const std::string& path, HelperConfiguration& configuration);

}  // namespace Korvane::Platform
