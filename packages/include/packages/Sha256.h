// SHA-256 digests for receipts, computed while bytes are written or read,
// through OpenSSL's EVP interface. One object per stream; one thread at a time.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

namespace Korvane::Packages
{

class Sha256
{
public:
    Sha256();
    void Add(const void* data, size_t size);
    // Lower-case hexadecimal, 64 characters; the object starts over.
    std::string HexDigest();

private:
    struct ContextFree
    {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
};

// The digest of everything a descriptor reads from its start; empty when a
// read fails. When copy is given, the bytes also go there (a descriptor),
// and more than maxBytes bytes are a failure.
std::string Sha256OfDescriptor(int file, int copy = -1, size_t maxBytes = SIZE_MAX);

}  // namespace Korvane::Packages
