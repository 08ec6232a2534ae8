// The package installer's handling of a package's entries, as root runs it:
// any bytes as the package, staged, checked and moved into a scratch target.
// The signature check is the installer's own step before this one and is not
// part of the target. Property: nothing is written outside the target, no
// link left in the target leads out of it, and a refused package leaves the
// target empty.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>

#include "FuzzInput.h"
#include "standins/PayloadInstallation.h"

namespace fs = boost::filesystem;

namespace
{
const std::string& Root()
{
    static const std::string root = []
    {
        const std::string folder = Korvane::Fuzz::ScratchFolder() + "/root";
        fs::create_directories(folder + "/target");
        return folder;
    }();
    return root;
}

bool Inside(const fs::path& path, const fs::path& folder)
{
    const std::string p = path.lexically_normal().string();
    const std::string f = folder.lexically_normal().string();
    return p == f || p.compare(0, f.size() + 1, f + "/") == 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path root = Root();
    const fs::path target = root / "target";
    std::string error;
    bool installed = false;
    {
        Korvane::Tools::PayloadInstallation installation(target.string());
        installed = installation.Stage(data, size, error) && installation.Check(error) &&
                    installation.MoveIntoPlace(nullptr, error);
        if (installed)
            installation.Commit();
    }
    if (!installed && !fs::is_empty(target))
        std::abort();

    // The target is the root's only entry.
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path() != target)
            std::abort();
    for (auto it = fs::recursive_directory_iterator(target);
         it != fs::recursive_directory_iterator(); ++it)
    {
        if (!fs::is_symlink(it->symlink_status()))
            continue;
        const fs::path link = fs::read_symlink(it->path());
        const fs::path resolved = link.is_absolute() ? link : it->path().parent_path() / link;
        if (!Inside(resolved, target))
            std::abort();
    }
    boost::system::error_code ignored;
    fs::remove_all(target, ignored);
    fs::create_directories(target);
    return 0;
}
