#include "sign-package/PackageSigning.h"

#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "basictools/FileReplacement.h"
#include "packages/PackageArchive.h"
#include "packages/PackageManifest.h"

namespace Korvane::Signing
{

namespace
{
constexpr size_t kSignatureSize = 64;

struct BioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ContextFree
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Only a file: whoever may write the package's folder could leave a FIFO at
// its name, which would hold the maker's signing forever.
bool ReadWholeFile(const std::string& path, std::string& bytes)
{
    const Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status
    {
    };
    return file.Valid() && fstat(file.Get(), &status) == 0 && S_ISREG(status.st_mode) &&
           ReadWhole(file.Get(), bytes);
}

// The installer gives what it creates no set-id bits and no write for group
// and others; a maker whose build left such modes learns it when signing.
std::string InstalledModesNote(const unsigned char* bytes, size_t size)
{
    std::string ignored;
    const Packages::PackageReader reader = Packages::OpenPackageReader(bytes, size, ignored);
    if (!reader)
        return {};
    archive_entry* entry = nullptr;
    size_t count = 0;
    std::string first;
    while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK)
    {
        const mode_t mode = archive_entry_perm(entry);
        if (archive_entry_filetype(entry) == AE_IFLNK || (mode & 07022) == 0)
            continue;
        if (count++ == 0)
        {
            char modes[32];
            std::snprintf(modes, sizeof modes, "%04o -> %04o", static_cast<unsigned>(mode & 07777),
                          static_cast<unsigned>(mode & 0755));
            const char* name = archive_entry_pathname(entry);
            first = std::string(name ? name : "") + ": " + modes;
        }
    }
    if (count == 0)
        return {};
    return "the installer gives " + std::to_string(count) + (count == 1 ? " entry" : " entries") +
           " no set-id bits and no write permission for group and others (" + first + ")";
}
}  // namespace

// Read as the packages are: a FIFO left at the key's name would hold every
// signing, the daily refresh too, forever.
PrivateKey ReadPrivateKey(const std::string& path, std::string& error)
{
    std::string text;
    PrivateKey key;
    if (ReadWholeFile(path, text) && text.size() <= static_cast<size_t>(INT_MAX))
    {
        std::unique_ptr<BIO, BioFree> pem(
            BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
        if (pem)
            key.reset(PEM_read_bio_PrivateKey(pem.get(), nullptr, nullptr, nullptr));
    }
    OPENSSL_cleanse(text.data(), text.size());
    ERR_clear_error();
    if (!key)
        error = "cannot read a PEM private key from " + path;
    else if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
    {
        error = path + " is not an Ed25519 key";
        key.reset();
    }
    return key;
}

bool SignBytes(const std::string& privateKeyFile, const std::string& bytes, std::string& signature,
               std::string& error)
{
    return SignBytes(privateKeyFile, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), signature, error);
}

// Ed25519 signs a message in one piece: the whole package is handed over at
// once (a mapping, for a large one), never in parts.
bool SignBytes(const std::string& privateKeyFile, const unsigned char* bytes, size_t size,
               std::string& signature, std::string& error)
{
    const auto key = ReadPrivateKey(privateKeyFile, error);
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    unsigned char buffer[kSignatureSize];
    size_t length = sizeof buffer;
    static const unsigned char kNothing = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), buffer, &length, size > 0 ? bytes : &kNothing, size) != 1 ||
        length != kSignatureSize)
    {
        ERR_clear_error();
        error = "signing failed";
        return false;
    }
    signature.assign(reinterpret_cast<const char*>(buffer), length);
    return true;
}

bool SignPackageFile(const std::string& privateKeyFile, const std::string& package,
                     std::string& error, std::string& note)
{
    note.clear();
    std::string bytes;
    if (!ReadWholeFile(package, bytes))
    {
        error = "cannot read " + package;
        return false;
    }
    // A signature binds what the package releases only through its manifest,
    // so a package without one is never signed.
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    Packages::PackageManifest manifest;
    if (!Packages::ReadPackageManifest(data, bytes.size(), manifest, error) ||
        !Packages::CheckManifestAgainstEntries(data, bytes.size(), manifest, error))
    {
        error = package + ": " + error;
        return false;
    }
    std::string signature;
    if (!SignBytes(privateKeyFile, bytes, signature, error))
        return false;
    note = InstalledModesNote(data, bytes.size());
    // Written beside the package as a fresh file renamed over the signature,
    // so that a link left in the package's folder is never written through.
    const size_t slash = package.rfind('/');
    const std::string folderPath = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : package.substr(0, slash);
    const std::string name = package.substr(slash == std::string::npos ? 0 : slash + 1);
    const Descriptor folder(open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.Valid() || !ReplaceFile(folder.Get(), name + ".sig", signature, 0644, error))
    {
        error = "cannot write " + package +
                ".sig: " + (folder.Valid() ? error : std::string(std::strerror(errno)));
        return false;
    }
    return true;
}

}  // namespace Korvane::Signing
