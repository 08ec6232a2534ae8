// Signing packages for the package installer: the raw 64-byte Ed25519
// signature of a package's bytes, made with a PEM private key through
// OpenSSL's EVP interface. Used by the sign-package program and by the tests
// and demo tools that write signed catalogs. Any thread.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

namespace Korvane::Signing
{

struct PrivateKeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PrivateKeyFree>;

// The Ed25519 private key of a PEM file; null with the reason ("cannot read
// a PEM private key from FILE", "FILE is not an Ed25519 key") otherwise.
PrivateKey ReadPrivateKey(const std::string& path, std::string& error);

// The signature of bytes; false with the reason when the key cannot be read,
// is not an Ed25519 private key, or signing fails.
bool SignBytes(const std::string& privateKeyFile, const std::string& bytes, std::string& signature,
               std::string& error);
bool SignBytes(const std::string& privateKeyFile, const unsigned char* bytes, size_t size,
               std::string& signature, std::string& error);

// Writes "<package>.sig" (through a temporary name) for the package's bytes.
// Refuses, naming the package and the reason, a package whose first entry is
// not a valid manifest or whose manifest lists an uninstaller that is not a
// file of the package. note tells, when the package holds entries with set-id
// bits or write permission for group or others, that the installer takes
// those away, naming the first; empty otherwise.
bool SignPackageFile(const std::string& privateKeyFile, const std::string& package,
                     std::string& error, std::string& note);

}  // namespace Korvane::Signing
