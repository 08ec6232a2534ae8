/*
 * Signs packages and release records for the tests, makes further Ed25519 keys, and puts the
 * package installer in place with its configuration. Keys are passed around as paths of PEM files,
 * not as key text, so a path returned by MakeSigningKey can go wherever the development key's path
 * goes. A failure to sign, to make a key or to write the configuration is thrown as
 * std::runtime_error.
 */
#include "support/PackageSignatures.h"

#include <openssl/pem.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "packages/Sha256.h"
#include "platform/CarriedFiles.h"
#include "platform/SystemPaths.h"
#include "platform/ToolPaths.h"
#include "sign-package/PackageSigning.h"
#include "support/TestSupport.h"

namespace Korvane::Test
{

namespace fs = boost::filesystem;

std::string DevelopmentPrivateKey()
{
    return KORVANE_DEVELOPMENT_PRIVATE_KEY;
}

std::string DevelopmentPublicKey()
{
    return KORVANE_DEVELOPMENT_PUBLIC_KEY;
}

std::string SignatureOf(const std::string& bytes, const std::string& privateKey)
{
    std::string signature, error;
    if (!Signing::SignBytes(privateKey, bytes, signature, error))
        throw std::runtime_error(error);
    return signature;
}

// The signature lands beside the file under its full name: a.pkg gets a.pkg.sig.
void SignFile(const std::string& file, const std::string& privateKey)
{
    WriteFile(file + ".sig", SignatureOf(ReadFile(file), privateKey));
}

std::string SignedReleaseRecord(const Packages::ReleaseRecord& record,
                                const std::string& privateKey)
{
    struct KeyFree
    {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    FILE* file = std::fopen(privateKey.c_str(), "r");
    if (!file)
        throw std::runtime_error("cannot read the key " + privateKey);
    const std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    // The key has been parsed into memory by now, so the stream is closed before anything below
    // can throw.
    std::fclose(file);
    std::string text, error;
    if (!Packages::SignReleaseRecord(record, key.get(), text, error))
        throw std::runtime_error(error);
    return text;
}

Packages::ReleaseFile ReleaseFileOf(const std::string& name, const std::string& bytes)
{
    Packages::Sha256 digest;
    digest.Add(bytes.data(), bytes.size());
    return {name, static_cast<int64_t>(bytes.size()), digest.HexDigest()};
}

std::string MakeSigningKey(const std::string& folder, const std::string& name)
{
    const std::string openssl = KORVANE_OPENSSL_PROGRAM;
    const std::string privateKey = folder + "/" + name + ".pem";
    const std::string publicKey = folder + "/" + name + ".pub.pem";
    // RunProcess passes this list on as the whole argv, so the program's own path has to come
    // first in it.
    const auto generated =
        RunProcess(openssl, {openssl, "genpkey", "-algorithm", "ed25519", "-out", privateKey});
    const auto derived =
        RunProcess(openssl, {openssl, "pkey", "-in", privateKey, "-pubout", "-out", publicKey});
    // Both commands have run before either status is looked at, so the message carries the error
    // output of both.
    if (generated.exitStatus != 0 || derived.exitStatus != 0)
        throw std::runtime_error("openssl cannot make a key: " + generated.err + derived.err);
    return privateKey;
}

std::string InstallPackageInstaller(Platform::HelperConfiguration configuration)
{
    const std::string home = Platform::HelperInstallFolder();
    fs::create_directories(home);
    fs::copy_file(BuildPath("libexec/korvane/installer"), Platform::InstallerPath(),
                  fs::copy_options::overwrite_existing);
    const std::string keys = home + "/" + Platform::kPackageKeysName;
    fs::copy_file(DevelopmentPublicKey(), keys, fs::copy_options::overwrite_existing);
    // This is mode 0644: everyone can read the keys, and only their owner can write them.
    fs::permissions(keys, fs::owner_read | fs::owner_write | fs::group_read | fs::others_read);
    // When the caller has permitted no client, the running test program is permitted, by its
    // resolved path and real user id.
    if (configuration.permittedClients.empty())
        configuration.Permit(
            {fs::canonical("/proc/self/exe").string(), static_cast<unsigned>(getuid())});
    configuration.installerPath = Platform::InstallerPath();
    configuration.installTarget = Platform::InstallTarget();
    configuration.packagePublicKeys = keys;
    // The configuration is written last, when the files it names are already in place.
    if (!Platform::WriteHelperConfiguration(Platform::HelperConfigurationPath(), configuration))
        throw std::runtime_error("cannot write the helper's configuration");
    return Platform::InstallerPath();
}

}  // namespace Korvane::Test
