#include "ToolsTestSupport.h"

#include <archive.h>
#include <archive_entry.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

namespace Korvane::Test
{

namespace fs = boost::filesystem;

std::string ReleaseProgram()
{
    return BuildPath("tools/korvane-release/korvane-release");
}

std::string SignProgram()
{
    return BuildPath("tools/sign-package/sign-package");
}

std::string ServerProgram()
{
    return BuildPath("tools/resources-server/resources-server");
}

std::string DevelopmentKey()
{
    return BuildPath("package-signing/development-private.pem");
}

// A file that cannot be opened gives an empty list. Reading ends at the first header whose result
// is not ARCHIVE_OK, a warning included, so a damaged archive shows as missing entries and not as
// an error.
std::vector<ReadBackEntry> ReadArchive(const std::string& file)
{
    archive* reader = archive_read_new();
    archive_read_support_format_all(reader);
    archive_read_support_filter_all(reader);
    std::vector<ReadBackEntry> entries;
    if (archive_read_open_filename(reader, file.c_str(), 1 << 16) == ARCHIVE_OK)
    {
        archive_entry* header = nullptr;
        while (archive_read_next_header(reader, &header) == ARCHIVE_OK)
        {
            ReadBackEntry entry;
            entry.path = archive_entry_pathname(header);
            entry.type = archive_entry_filetype(header);
            entry.permissions = archive_entry_perm(header);
            entry.uid = archive_entry_uid(header);
            entry.gid = archive_entry_gid(header);
            entry.mtime = archive_entry_mtime(header);
            if (entry.type == AE_IFLNK)
                entry.content = archive_entry_symlink(header);
            char buffer[8192];
            // Content larger than the buffer arrives in pieces, as the 100,000 bytes of data.bin
            // do. Zero ends the entry; so does a negative result, and the entry then keeps what
            // was read so far.
            for (la_ssize_t got; (got = archive_read_data(reader, buffer, sizeof buffer)) > 0;)
                entry.content.append(buffer, static_cast<size_t>(got));
            entries.push_back(entry);
        }
    }
    archive_read_free(reader);
    return entries;
}

std::map<std::string, std::string> Tree(const std::string& folder)
{
    std::map<std::string, std::string> files;
    if (!fs::exists(folder))
        return files;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
    {
        const std::string relative = fs::relative(it->path(), folder).string();
        // Links are asked for first and by symlink_status, because is_regular_file follows a link
        // and would store the bytes of its target.
        if (fs::is_symlink(it->symlink_status()))
            files[relative] = "-> " + fs::read_symlink(it->path()).string();
        else if (fs::is_regular_file(it->path()))
            files[relative] = ReadFile(it->path().string());
        else
            files[relative + "/"] = "";
    }
    return files;
}

std::map<std::string, std::string> TreeButRecords(const std::string& folder)
{
    auto files = Tree(folder);
    for (auto it = files.begin(); it != files.end();)
        it = boost::ends_with(it->first, Packages::kReleaseRecordSuffix) ? files.erase(it)
                                                                         : std::next(it);
    return files;
}

Packages::ReleaseRecord ReadRecordFile(const std::string& file)
{
    Packages::TrustedKeys keys;
    std::string error;
    Packages::ReleaseRecord record;
    if (!keys.Load(BuildPath("package-signing/development-public.pem"), error) ||
        !Packages::ReadReleaseRecord(ReadFile(file), keys, record, error))
    {
        ADD_FAILURE() << file << ": " << error;
        return {};
    }
    return record;
}

std::string Sha256Of(const std::string& file)
{
    return RunProcess("/usr/bin/sha256sum", {"/usr/bin/sha256sum", file}).out.substr(0, 64);
}

ProcessResult KorvaneReleaseTest::Refresh(std::vector<std::string> extra) const
{
    std::vector<std::string> argv = {ReleaseProgram(), "refresh",   "--key",
                                     DevelopmentKey(), "--catalog", catalog_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProcess(ReleaseProgram(), argv, {}, 20);
}

ProcessResult KorvaneReleaseTest::MakeRecord(const std::string& sku,
                                             std::vector<std::string> extra) const
{
    std::vector<std::string> argv = {ReleaseProgram(), "record", "--key", DevelopmentKey(),
                                     "--catalog",      catalog_, "--sku", sku};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProcess(ReleaseProgram(), argv, {}, 20);
}

std::string KorvaneReleaseTest::RecordFile(const std::string& sku) const
{
    return catalog_ + "/soft/" + sku + Packages::kReleaseRecordSuffix;
}

Packages::ReleaseRecord KorvaneReleaseTest::CatalogRecord(const std::string& sku) const
{
    return ReadRecordFile(RecordFile(sku));
}

void KorvaneReleaseTest::SetUp()
{
    payload_ = folder_ / "payload";
    catalog_ = folder_ / "catalog";
    fs::create_directories(payload_ + "/opt/Acme/lib");
    WriteFile(payload_ + "/opt/Acme/acme", "#!/bin/sh\necho acme\n");
    chmod((payload_ + "/opt/Acme/acme").c_str(), 04755);  // the set-id bit is dropped
    WriteFile(payload_ + "/opt/Acme/lib/data.bin", std::string(100000, 'd'));
    WriteFile(payload_ + "/opt/Acme/uninstall.sh", "rm -rf /opt/Acme\n");
    fs::create_symlink("acme", payload_ + "/opt/Acme/acme-latest");
    // Leads from opt/Acme up to opt and back into opt/Acme/lib, so it stays inside the payload
    // despite its "..".
    fs::create_symlink("../Acme/lib", payload_ + "/opt/Acme/lib-link");
}

ProcessResult KorvaneReleaseTest::Release(
    const std::string& version, std::vector<std::string> extra,
    const std::map<std::string, std::string>& environment) const
{
    std::vector<std::string> argv = {ReleaseProgram(), "--key",     DevelopmentKey(),
                                     "--catalog",      catalog_,    "--sku",
                                     "ACME",           "--version", version};
    // Extra options go in before the payload folder, which stays the last argument.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(payload_);
    return RunProcess(ReleaseProgram(), argv, environment);
}

ProcessResult KorvaneReleaseTest::ReleaseOf(const std::string& sku,
                                            const std::string& version) const
{
    return RunProcess(ReleaseProgram(), {ReleaseProgram(), "--key", DevelopmentKey(), "--catalog",
                                         catalog_, "--sku", sku, "--version", version, payload_});
}

boost::property_tree::ptree KorvaneReleaseTest::CatalogEntry(const std::string& sku) const
{
    boost::property_tree::ptree entry;
    boost::property_tree::read_json(catalog_ + "/soft/" + sku + ".json", entry);
    return entry;
}

namespace
{
const char* const kStopName = "stop-swapping";

// The attacker's side: reports "watching", then swaps until the stop file
// appears and reports how many names it swapped.
int Swap(UserProcess& self, const std::vector<std::string>& folders, const std::string& victim)
{
    const int watch = inotify_init1(IN_CLOEXEC);
    std::map<int, std::string> watched;
    // A failed watch gives -1, which lands in the map as a key and is caught below.
    for (const auto& folder : folders)
        watched[inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO)] = folder;
    if (watch < 0 || watched.count(-1) != 0)
        return 2;
    // Sent once the watches stand, so that files made after the constructor returns are not
    // missed.
    self.Report("watching");
    int swapped = 0;
    alignas(inotify_event) char buffer[1 << 14];
    for (pollfd ready{watch, POLLIN, 0}; poll(&ready, 1, 60000) > 0;)
    {
        const ssize_t got = read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < got;)
        {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // len counts the padding after the name too, so header plus len leads to the next
            // event in the buffer.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string name = event->len > 0 ? event->name : "";
            // Events come in order, so files that appeared before the stop file have been handled
            // by now.
            if (name == kStopName)
            {
                self.Report(std::to_string(swapped));
                return 0;
            }
            const std::string path = watched[event->wd] + "/" + name;
            struct stat status
            {
            };
            // The swap below raises events itself: the renamed file comes back with ".taken" in
            // its name, and the new link under the old name. Both are passed over here, or the
            // loop would swap its own work.
            if (name.empty() || name[0] != '.' || name.find(".taken") != std::string::npos ||
                lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode))
                continue;
            if (rename(path.c_str(), (path + ".taken").c_str()) == 0 &&
                symlink(victim.c_str(), path.c_str()) == 0)
                ++swapped;
        }
    }
    // Reached when poll fails or 60 seconds pass without an event, so the process ends even if no
    // stop file comes.
    return 3;
}
}  // namespace

TemporarySwapper::TemporarySwapper(const std::vector<std::string>& folders,
                                   const std::string& victim)
    : stopFile_(folders.at(0) + "/" + kStopName)
{
    attacker_ = std::make_unique<UserProcess>(
        kNobodyUid, [folders, victim](UserProcess& self) { return Swap(self, folders, victim); });
    if (attacker_->NextReport() != "watching")
        ADD_FAILURE() << "the attacker cannot watch " << folders.at(0);
}

TemporarySwapper::~TemporarySwapper()
{
    Stop();
}

int TemporarySwapper::Stop()
{
    // After the first call the process is gone and the stored count is returned, so the destructor
    // may follow a test's own Stop.
    if (!attacker_)
        return swapped_;
    WriteFile(stopFile_, "");
    const std::string report = attacker_->NextReport();
    attacker_->Finish();
    attacker_.reset();
    unlink(stopFile_.c_str());
    // Without a count the result is -1, which fails a test that expects more than 0.
    swapped_ = report.empty() ? -1 : std::stoi(report);
    return swapped_;
}

}  // namespace Korvane::Test
