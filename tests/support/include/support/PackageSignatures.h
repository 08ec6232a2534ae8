// Signed packages for tests: signatures made with the build folder's
// development key (the key the build trusts unless a maker's keys are set) or
// with a key made at test time, and the package installer laid out in the
// sandbox's helper home the way blessing lays it out. Single-threaded.
#pragma once

#include <string>

#include "packages/ReleaseRecord.h"
#include "platform/HelperConfiguration.h"

namespace Korvane::Test
{

std::string DevelopmentPrivateKey();
std::string DevelopmentPublicKey();

// The raw signature of bytes; throws std::runtime_error when signing fails.
std::string SignatureOf(const std::string& bytes,
                        const std::string& privateKey = DevelopmentPrivateKey());
// Writes "<file>.sig".
void SignFile(const std::string& file, const std::string& privateKey = DevelopmentPrivateKey());

// The text of a release record file signed with privateKey; throws
// std::runtime_error when the key cannot be read or signing fails.
std::string SignedReleaseRecord(const Packages::ReleaseRecord& record,
                                const std::string& privateKey = DevelopmentPrivateKey());

// The size and SHA-256 of bytes, as a record names a file.
Packages::ReleaseFile ReleaseFileOf(const std::string& name, const std::string& bytes);

// A new Ed25519 key pair made with the openssl command: "<folder>/<name>.pem"
// (private, returned) and "<folder>/<name>.pub.pem".
std::string MakeSigningKey(const std::string& folder, const std::string& name);

// Copies the build's package installer and the development public key into the
// sandbox's helper home and writes a configuration naming them, with the other
// fields taken from configuration (the permitted client defaults to this
// process). Returns the installed installer's path.
std::string InstallPackageInstaller(Platform::HelperConfiguration configuration = {});

}  // namespace Korvane::Test
