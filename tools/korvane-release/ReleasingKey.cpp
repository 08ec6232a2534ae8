/*
 * Loads the maker's private key and answers whether a record or package was signed by it or by an
 * earlier key. The constructor derives the public half into one key set and, when a file of
 * previous keys is named, loads a second; a failure in either throws, so no half-loaded object
 * exists. Both checks try the first set, then the second unless it is empty.
 */
#include "korvane-release/ReleasingKey.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/mman.h>

#include <memory>
#include <stdexcept>

#include "basictools/Descriptor.h"
#include "basictools/FileWrites.h"

namespace Korvane::Release
{

namespace
{
struct BioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// The key set reads only files; the public half is handed to it as a file
// that exists in memory alone, never on a disk someone else may write.
void LoadPublicHalf(EVP_PKEY* key, const std::string& shown, Packages::TrustedKeys& keys)
{
    // Owns the buffer that text will point into, so it must outlive the write below.
    std::unique_ptr<BIO, BioFree> pem(BIO_new(BIO_s_mem()));
    char* text = nullptr;
    long size = 0;
    if (!pem || PEM_write_bio_PUBKEY(pem.get(), key) != 1 ||
        (size = BIO_get_mem_data(pem.get(), &text)) <= 0)
    {
        ERR_clear_error();
        throw std::runtime_error("cannot take the public half of " + shown);
    }
    // Must stay open until Load returns: the /proc/self/fd path names this descriptor. Opening
    // that path starts reading at offset 0, so no rewind follows the write.
    const Descriptor file(memfd_create("korvane-releasing-key", MFD_CLOEXEC));
    std::string error;
    // A failed memfd or write stops before Load, leaving error empty, and the message then ends
    // without a reason.
    if (!file.Valid() || !WriteAll(file.Get(), text, static_cast<size_t>(size)) ||
        !keys.Load("/proc/self/fd/" + std::to_string(file.Get()), error))
        throw std::runtime_error("cannot take the public half of " + shown +
                                 (error.empty() ? "" : ": " + error));
}
}  // namespace

ReleasingKey::ReleasingKey(const std::string& pemFile, const std::string& previousKeys)
    : file_(pemFile), previousFile_(previousKeys)
{
    std::string error;
    key_ = Signing::ReadPrivateKey(pemFile, error);
    if (!key_)
        throw std::runtime_error(error +
                                 " (korvane-release signs with the maker's Ed25519 "
                                 "private key, PEM)");
    LoadPublicHalf(key_.get(), pemFile, own_);
    if (!previousKeys.empty() && !previous_.Load(previousKeys, error))
        throw std::runtime_error("--previous-keys " + previousKeys + ": " + error);
}

bool ReleasingKey::ReadRecord(const std::string& fileText, Packages::ReleaseRecord& record,
                              std::string& error) const
{
    if (Packages::ReadReleaseRecord(fileText, own_, record, error))
        return true;
    // The caller's error keeps the reason from the releasing key's own check, even if a previous
    // key then accepts the record.
    std::string ignored;
    return !previous_.Empty() && Packages::ReadReleaseRecord(fileText, previous_, record, ignored);
}

bool ReleasingKey::SignedPackage(const unsigned char* data, size_t size,
                                 const std::string& signature) const
{
    return own_.Verifies(data, size, signature) ||
           (!previous_.Empty() && previous_.Verifies(data, size, signature));
}

std::string ReleasingKey::Described() const
{
    // With k.pem and old.pem: "the releasing key k.pem or a key of old.pem".
    return "the releasing key " + file_ +
           (previousFile_.empty() ? std::string() : " or a key of " + previousFile_);
}

}  // namespace Korvane::Release
