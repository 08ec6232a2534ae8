/*
 * Loads Ed25519 public keys from a PEM file and checks signatures against them. Load has to
 * succeed before Verifies can accept anything, as it fills keys_, which Verifies tries one by one.
 * OpenSSL's error queue is cleared after failures, so that an old entry is not taken for the
 * reason of a later one.
 */
#include "packages/PackageSignature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace Korvane::Packages
{

namespace
{
struct BioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ContextFree
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One PEM block; false at the end of the file, with error set when the rest
// of the file is not PEM.
bool ReadBlock(BIO* bio, std::string& name, std::string& data, std::string& error)
{
    char* blockName = nullptr;
    char* header = nullptr;
    unsigned char* bytes = nullptr;
    long size = 0;
    if (PEM_read_bio(bio, &blockName, &header, &bytes, &size) != 1)
    {
        const unsigned long reason = ERR_GET_REASON(ERR_peek_last_error());
        ERR_clear_error();
        // At the end of the data OpenSSL reports PEM_R_NO_START_LINE, the one reason that counts
        // as a normal end.
        if (reason != PEM_R_NO_START_LINE)
            error = "damaged PEM block";
        return false;
    }
    name = blockName;
    data.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
    OPENSSL_free(blockName);
    OPENSSL_free(header);
    OPENSSL_free(bytes);
    return true;
}
}  // namespace

bool TrustedKeys::Load(const std::string& pemFile, std::string& error)
{
    // Emptied first, so a failed Load leaves no keys from an earlier one; the new list is moved in
    // after the whole file has passed.
    keys_.clear();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(pemFile.c_str(), "r"));
    if (!bio)
    {
        ERR_clear_error();
        error = "cannot read the trusted keys " + pemFile;
        return false;
    }
    decltype(keys_) keys;
    std::string name, data, damaged;
    while (ReadBlock(bio.get(), name, data, damaged))
    {
        const auto* der = reinterpret_cast<const unsigned char*>(data.data());
        // A block of another type, such as a private key or a certificate, makes the whole file
        // fail.
        EVP_PKEY* key = name == PEM_STRING_PUBLIC
                            ? d2i_PUBKEY(nullptr, &der, static_cast<long>(data.size()))
                            : nullptr;
        ERR_clear_error();
        if (!key)
        {
            error = "a block in " + pemFile + " is not a public key";
            return false;
        }
        // The list takes the key before its type is tested, so the key is released on the early
        // return too.
        keys.emplace_back(key);
        if (EVP_PKEY_id(key) != EVP_PKEY_ED25519)
        {
            error = "a key in " + pemFile + " is not an Ed25519 key";
            return false;
        }
    }
    if (!damaged.empty())
    {
        error = damaged + " in " + pemFile;
        return false;
    }
    if (keys.empty())
    {
        error = "no public key in " + pemFile;
        return false;
    }
    keys_ = std::move(keys);
    return true;
}

bool TrustedKeys::Verifies(const unsigned char* data, size_t size,
                           const std::string& signature) const
{
    if (signature.size() != kPackageSignatureSize)
        return false;
    // Ed25519 signs the message itself, not a digest: one call over all bytes.
    static const unsigned char kNothing = 0;
    const unsigned char* message = size > 0 ? data : &kNothing;
    const auto* signatureBytes = reinterpret_cast<const unsigned char*>(signature.data());
    for (const auto& key : keys_)
    {
        std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
        // Ed25519 has its hash built in, so no digest is named. Both calls return 1 on success
        // alone; other values, negative ones included, move on to the next key.
        if (context &&
            EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(context.get(), signatureBytes, signature.size(), message, size) == 1)
            return true;
        ERR_clear_error();
    }
    return false;
}

}  // namespace Korvane::Packages
