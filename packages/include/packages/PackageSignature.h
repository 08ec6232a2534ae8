// Ed25519 signatures of packages, checked through OpenSSL's EVP interface: a
// package "X.pkg" comes with "X.pkg.sig", the raw 64-byte signature of its
// bytes. The keys come from one PEM file that may hold several public keys.
// A TrustedKeys object is filled once and then only read; any thread.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Korvane::Packages
{

constexpr size_t kPackageSignatureSize = 64;

class TrustedKeys
{
public:
    // False with the reason when the file cannot be read, holds no key, or
    // holds a key that is not an Ed25519 public key; then no key is trusted.
    bool Load(const std::string& pemFile, std::string& error);

    bool Empty() const { return keys_.empty(); }

    // True when one of the keys made this signature over these bytes.
    bool Verifies(const unsigned char* data, size_t size, const std::string& signature) const;

private:
    struct KeyFree
    {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::vector<std::unique_ptr<EVP_PKEY, KeyFree>> keys_;
};

}  // namespace Korvane::Packages
