// The maker's key as korvane-release holds it for one run: the private key
// that signs the release records, and the public keys that a record already
// in the catalog must be signed by before its serial is taken or it is signed
// again (the key's own public half, and those of earlier keys the maker
// names when the key changes). Whoever can write the catalog folder can edit
// a record there; only a record the maker signed is ever signed again.
// Loaded once; caller's thread.
#pragma once

#include <string>

#include "packages/PackageSignature.h"
#include "packages/ReleaseRecord.h"
#include "sign-package/PackageSigning.h"

namespace Korvane::Release
{

class ReleasingKey
{
public:
    // Throws std::runtime_error naming the file when it holds no Ed25519
    // private key, or when previousKeys (a PEM file of public keys, or
    // empty) cannot be read.
    ReleasingKey(const std::string& pemFile, const std::string& previousKeys);

    const std::string& File() const { return file_; }
    EVP_PKEY* Get() const { return key_.get(); }

    // The record of a record file's text, when this key or one of the
    // previous keys signed it; false with the reason (ReadReleaseRecord's, as
    // this key's half gave it) otherwise. The signature is checked before
    // the record inside is read.
    bool ReadRecord(const std::string& fileText, Packages::ReleaseRecord& record,
                    std::string& error) const;

    // True when this key or one of the previous keys made signature (raw,
    // 64 bytes) over a package's bytes (a release's, or an old
    // release's that a delta starts from).
    bool SignedPackage(const unsigned char* data, size_t size, const std::string& signature) const;

    // Whose signature a record needs, for a refusal: "the releasing key
    // KEY" or "the releasing key KEY or a key of FILE".
    std::string Described() const;

private:
    std::string file_;
    std::string previousFile_;
    Signing::PrivateKey key_;
    Packages::TrustedKeys own_;
    Packages::TrustedKeys previous_;
};

}  // namespace Korvane::Release
