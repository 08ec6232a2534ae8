/*
 * Computes SHA-256 digests as hexadecimal text, either from pieces passed to Add or from a whole
 * descriptor, which can be copied in the same pass.
 */
#include "packages/Sha256.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace Korvane::Packages
{

Sha256::Sha256() : context_(EVP_MD_CTX_new())
{
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

void Sha256::Add(const void* data, size_t size)
{
    EVP_DigestUpdate(context_.get(), data, size);
}

std::string Sha256::HexDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &size);
    // A finished context takes no more data until it is set up again for the next stream.
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
    static const char* const kHex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i)
    {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0xf];
    }
    return text;
}

std::string Sha256OfDescriptor(int file, int copy, size_t maxBytes)
{
    Sha256 hash;
    std::vector<char> buffer(1 << 16);
    size_t total = 0;
    for (off_t offset = 0;;)
    {
        // pread starts at offset 0 whatever the descriptor's own position and leaves that position
        // alone.
        const ssize_t got = pread(file, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {};
        if (got == 0)
            return hash.HexDigest();
        total += static_cast<size_t>(got);
        // Tested before the chunk is hashed or copied. Earlier chunks are already written, so a
        // failure can leave copy partly filled.
        if (total > maxBytes)
            return {};
        hash.Add(buffer.data(), static_cast<size_t>(got));
        for (ssize_t done = 0; copy >= 0 && done < got;)
        {
            // write may take fewer bytes than asked, so the loop continues from done.
            const ssize_t written = write(copy, buffer.data() + done, static_cast<size_t>(got - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return {};
            done += written;
        }
        offset += got;
    }
}

}  // namespace Korvane::Packages
