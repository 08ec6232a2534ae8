// Stand-in for "installer -verboseR -target TARGET -pkg PACKAGE": a package is
// a tar archive of payload paths relative to the target, extracted below it
// with the secure flags (it runs as root through the helper).
#include <boost/filesystem.hpp>
#include <iostream>
#include <string>

#include "platform/tools/ArchiveExtraction.h"

namespace
{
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
    std::string reason;
    if (!Korvane::Tools::ExtractArchiveSecurely(options.package, options.target, reason))
    {
        std::cerr << "installer: The install failed (" << reason << ")" << std::endl;
        return 1;
    }
    std::cout << "installer: The install was successful." << std::endl;
    return 0;
}
