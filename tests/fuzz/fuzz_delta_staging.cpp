// Root's application of a delta to an installed release, as the package
// installer runs it once the record vouched for the delta's bytes: any bytes
// as the delta, read and checked by the delta's readers, staged against a
// fixed receipt of version 1.0 and the target it describes, checked and
// moved into place. Properties: nothing is written outside the target, no
// link left in the target leads out of it, a refused delta leaves the target
// as it was, and an applied one leaves exactly what its new receipt lists:
// every file with its digest, every link with its text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "FuzzInput.h"
#include "packages/DeltaManifest.h"
#include "packages/PackageReceipt.h"
#include "packages/Sha256.h"
#include "standins/DeltaStaging.h"
#include "standins/PayloadInstallation.h"

namespace fs = boost::filesystem;
namespace kp = Korvane::Packages;

namespace
{
void Require(bool property)
{
    if (!property)
        std::abort();
}

std::string Sha256(const std::string& bytes)
{
    kp::Sha256 digest;
    digest.Add(bytes.data(), bytes.size());
    return digest.HexDigest();
}

std::string Read(const fs::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Version 1.0 as installed: its files (a link's text after "->"), which the
// seed's delta was made against.
const std::map<std::string, std::string>& Installed()
{
    static const std::map<std::string, std::string> files = []
    {
        std::string old;
        for (int i = 0; i < 64; ++i)
            old += "line " + std::to_string(i) + " of the old file\n";
        return std::map<std::string, std::string>{{"opt/p/old", old},
                                                  {"opt/p/keep", "kept\n"},
                                                  {"opt/p/gone", "dropped in 1.1\n"},
                                                  {"opt/p/link", "->old"}};
    }();
    return files;
}

const kp::PackageReceipt& Receipt()
{
    static const kp::PackageReceipt receipt = []
    {
        kp::PackageReceipt made;
        made.sku = "P";
        made.version = "1.0";
        made.releaseSerial = 1;
        for (const auto& [path, content] : Installed())
            made.files.push_back(content.rfind("->", 0) == 0
                                     ? kp::ReceiptEntry{path, {}, content.substr(2)}
                                     : kp::ReceiptEntry{path, Sha256(content), {}});
        return made;
    }();
    return receipt;
}

const fs::path& Root()
{
    static const fs::path root = Korvane::Fuzz::ScratchFolder() + "/root";
    return root;
}

// The target as the receipt describes it, made afresh.
void LayOut(const fs::path& target)
{
    boost::system::error_code ignored;
    fs::remove_all(target, ignored);
    for (const auto& [path, content] : Installed())
    {
        const fs::path file = target / path;
        fs::create_directories(file.parent_path());
        if (content.rfind("->", 0) == 0)
            fs::create_symlink(content.substr(2), file);
        else
            std::ofstream(file.string(), std::ios::binary) << content;
    }
}

// Every entry below the target: its kind, mode and bytes or text.
std::map<std::string, std::string> Snapshot(const fs::path& target)
{
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(target);
         it != fs::recursive_directory_iterator(); ++it)
    {
        struct stat status
        {
        };
        lstat(it->path().c_str(), &status);
        std::string description = std::to_string(status.st_mode) + " ";
        if (S_ISLNK(status.st_mode))
            description += fs::read_symlink(it->path()).string();
        else if (S_ISREG(status.st_mode))
            description += Read(it->path());
        entries[it->path().string()] = description;
    }
    return entries;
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
    const fs::path target = Root() / "target";
    LayOut(target);
    static const auto before = Snapshot(target);
    const int delta =
        open(Korvane::Fuzz::WriteScratchFile(data, size).c_str(), O_RDONLY | O_CLOEXEC);
    Require(delta >= 0);
    kp::DeltaManifest manifest;
    std::string error;
    const bool read = kp::ReadDeltaManifest(delta, manifest, error) &&
                      kp::CheckDeltaAgainstEntries(delta, manifest, error) &&
                      manifest.appliesTo == Receipt().version;
    bool applied = false;
    std::vector<kp::ReceiptEntry> listed;
    if (read)
    {
        Korvane::Tools::PayloadInstallation installation(target.string());
        Korvane::Tools::DeltaStaging staging(installation, manifest, Receipt());
        kp::PackageReceipt next = Receipt();
        std::string text;
        applied = staging.Stage(delta, error) &&
                  installation.Check(staging.UnchangedLinks(), error) &&
                  ((next.files = staging.ReceiptEntries()), true) &&
                  kp::FormatReadableReceipt(next, text, error) &&
                  installation.MoveIntoPlace(&Receipt(), error) &&
                  installation.RemoveEntries(staging.Removed(), error);
        if (applied)
        {
            installation.Commit();
            listed = next.files;
        }
    }
    close(delta);

    // The target is the root's only entry, and every link stays inside it.
    for (const auto& entry : fs::directory_iterator(Root()))
        Require(entry.path() == target);
    for (auto it = fs::recursive_directory_iterator(target);
         it != fs::recursive_directory_iterator(); ++it)
    {
        if (!fs::is_symlink(it->symlink_status()))
            continue;
        const fs::path link = fs::read_symlink(it->path());
        Require(Inside(link.is_absolute() ? link : it->path().parent_path() / link, target));
    }
    if (!applied)
    {
        Require(Snapshot(target) == before);
        return 0;
    }
    // Nothing but what the receipt lists, folders aside.
    size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(target);
         it != fs::recursive_directory_iterator(); ++it)
        files += fs::is_directory(it->symlink_status()) ? 0 : 1;
    Require(files == listed.size());
    for (const auto& entry : listed)
    {
        const fs::path path = target / entry.path;
        if (entry.IsLink())
            Require(fs::is_symlink(fs::symlink_status(path)) &&
                    fs::read_symlink(path).string() == entry.link);
        else
            Require(!fs::is_symlink(fs::symlink_status(path)) && fs::is_regular_file(path) &&
                    Sha256(Read(path)) == entry.sha256);
    }
    return 0;
}
