// Stand-in for "installer -verboseR -target TARGET -pkg PACKAGE", which root
// runs through the helper. A package is a tar archive of payload paths
// relative to the target, installed only when the maker signed it: the
// package is copied once into a private staging folder beside this program,
// its Ed25519 signature ("PACKAGE.sig") is checked over the staged bytes
// against the public keys that the helper's configuration (also beside this
// program) names, and only then are the staged bytes extracted below the
// target. No trusted key means no package is installed. Every refusal is one
// line on standard error and exit status 1.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <iostream>
#include <string>

#include "platform/HelperConfiguration.h"
#include "platform/SystemPaths.h"
#include "platform/standins/ArchiveExtraction.h"
#include "platform/standins/PackageSignature.h"
#include "platform/standins/PackageStaging.h"

namespace
{
namespace fs = boost::filesystem;
using namespace Korvane;

struct Options
{
    std::string target;
    std::string package;
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "-verboseR" || option == "-verbose")
            continue;
        if (i + 1 >= argc)
            return false;
        if (option == "-target")
            options.target = argv[++i];
        else if (option == "-pkg")
            options.package = argv[++i];
        else
            return false;
    }
    return !options.target.empty() && !options.package.empty();
}

int Fail(const std::string& reason)
{
    std::cerr << "installer: The install failed (" << reason << ")" << std::endl;
    return 1;
}

// The helper's home: the folder this program was copied into by blessing.
std::string OwnFolder()
{
    boost::system::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

// Keys that someone else could rewrite would make their signatures trusted.
bool IsPrivateToThisUser(const std::string& path)
{
    struct stat status
    {
    };
    return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           status.st_uid == geteuid() && (status.st_mode & 022) == 0;
}

bool LoadTrustedKeys(const std::string& home, Tools::TrustedKeys& keys, std::string& error)
{
    Platform::HelperConfiguration configuration;
    const std::string configurationPath = home + "/" + Platform::kHelperConfigurationFileName;
    if (!Platform::ReadHelperConfiguration(configurationPath, configuration) ||
        configuration.packagePublicKeys.empty())
    {
        error = "no trusted package keys are configured in " + configurationPath;
        return false;
    }
    if (!IsPrivateToThisUser(configuration.packagePublicKeys))
    {
        error = "the trusted keys " + configuration.packagePublicKeys +
                " are not a file that only this user may change";
        return false;
    }
    return keys.Load(configuration.packagePublicKeys, error);
}

int Install(const Options& options)
{
    const std::string home = OwnFolder();
    std::string reason;
    Tools::TrustedKeys keys;
    if (home.empty() || !LoadTrustedKeys(home, keys, reason))
        return Fail(reason.empty() ? "cannot find the installer's own folder" : reason);
    std::string signature;
    if (!Tools::ReadSignatureFile(options.package + ".sig", signature, reason))
        return Fail(reason);
    const std::string staging = home + "/staging";
    Tools::StagedPackage package;
    if (!Tools::PreparePrivateFolder(staging, reason) ||
        !package.Stage(options.package, staging, reason))
        return Fail(reason);
    if (!keys.Verifies(package.Data(), package.Size(), signature))
        return Fail("the package is not signed by a trusted key");
    if (!Tools::ExtractPackageSecurely(package.Data(), package.Size(), options.target, reason))
        return Fail(reason);
    std::cout << "installer: The install was successful." << std::endl;
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
    {
        std::cerr << "usage: installer [-verboseR] -target TARGET -pkg PACKAGE" << std::endl;
        return 2;
    }
    boost::system::error_code error;
    if (!boost::filesystem::is_directory(options.target, error))
    {
        std::cerr << "installer: no such target " << options.target << std::endl;
        return 1;
    }
    std::cout << "installer: Package name is " << options.package << std::endl;
    std::cout << "installer: Installing at base path " << options.target << std::endl;
    return Install(options);
}
