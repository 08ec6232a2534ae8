// The package installer as root runs it: laid out in the sandbox's helper
// home beside its configuration, run as a real process on packages made and
// signed at test time. Only a tar package that a trusted key signed, with a
// manifest first, is installed, never below the version its receipt records,
// and all or nothing; every refusal is one line on standard error and a
// non-zero exit, with the target, the receipts and the staging folders as
// they were.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "basictools/FailureTexts.h"
#include "packages/PackageReceipt.h"
#include "platform/HelperConfiguration.h"
#include "platform/SystemPaths.h"
#include "standins/InstallJournal.h"
#include "standins/PayloadInstallation.h"
#include "standins/ReceiptStore.h"
#include "support/Archives.h"
#include "support/EntryNames.h"
#include "support/OtherUser.h"
#include "support/PackageSignatures.h"
#include "support/ReleaseRecords.h"
#include "support/Requirements.h"
#include "support/Sandbox.h"
#include "support/TestSupport.h"

namespace fs = boost::filesystem;
namespace kt = Korvane::Test;
using kt::ArchiveEntry;
using kt::ArchiveFormat;
using namespace Korvane::Platform;

namespace
{
// The refusal of a record of release X W where the manifest names S V.
std::string RecordForOther(const std::string& x, const std::string& w, const std::string& s,
                           const std::string& v)
{
    return Korvane::FailureText(Korvane::Failure::RecordForOther,
                                {{"X", x}, {"W", w}, {"S", s}, {"V", v}});
}

// What the installer may hold in memory whatever the size of the package or
// of a file in its record's place: its own code and libraries, and buffers.
constexpr long kFewMiB = 32 * 1024;

const std::vector<ArchiveEntry> kPayload = {{"opt", "", ArchiveEntry::Kind::Folder},
                                            {"opt/product", "", ArchiveEntry::Kind::Folder},
                                            {"opt/product/payload.txt", "payload"}};

// Every entry below folder: its kind, permission bits and contents (a link's
// text), so that two snapshots are equal only when the tree is byte-identical.
std::map<std::string, std::string> Snapshot(const std::string& folder)
{
    std::map<std::string, std::string> entries;
    if (!fs::exists(folder))
        return entries;
    for (auto it = fs::recursive_directory_iterator(folder);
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
            description += kt::ReadFile(it->path().string());
        entries[it->path().string()] = description;
    }
    return entries;
}

// The events waiting on an inotify descriptor: mask and name.
std::vector<std::pair<uint32_t, std::string>> Events(int watch)
{
    std::vector<std::pair<uint32_t, std::string>> events;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = read(watch, buffer, sizeof buffer)) > 0;)
    {
        for (char* at = buffer; at < buffer + got;)
        {
            const auto* event = reinterpret_cast<inotify_event*>(at);
            events.emplace_back(event->mask, event->len > 0 ? event->name : "");
            at += sizeof(inotify_event) + event->len;
        }
    }
    return events;
}

// How many records of the step a journal's text holds (each starts a line).
size_t StepsIn(const std::string& journal, char step)
{
    size_t steps = 0;
    for (size_t at = journal.find(std::string("\n") + step); at != std::string::npos;
         at = journal.find(std::string("\n") + step, at + 1))
        ++steps;
    return steps;
}

// Free bytes of the file system that holds path, as an unprivileged user
// sees them, which is what the installer keeps its reserve in.
uint64_t FreeBytes(const std::string& path)
{
    struct statvfs volume
    {
    };
    return statvfs(path.c_str(), &volume) == 0
               ? static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize
               : 0;
}

// Runs body in a child with a mount namespace of its own, where one small
// tmpfs holds both the helper's staging folder and the install target: bind
// mounts of one file system, so they share its space, as on a machine whose
// root file system holds both. Nothing of it is seen outside the child, and
// it is gone with it. Returns the checks that failed in body, one a line.
std::string OnASmallFileSystem(const std::string& sandbox, const std::string& size,
                               const std::function<std::string()>& body)
{
    const std::string report = sandbox + "/report";
    const pid_t child = fork();
    if (child == 0)
    {
        std::string failures;
        try
        {
            const std::string disk = sandbox + "/disk";
            const std::string staging = HelperInstallFolder() + "/staging";
            fs::create_directories(disk);
            // The mount point is what the installer finds when it runs
            // outside the child: as private as the folder it makes itself.
            mkdir(staging.c_str(), 0700);
            const std::string options = "size=" + size + ",mode=0755";
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", disk.c_str(), "tmpfs", 0, options.c_str()) != 0 ||
                mkdir((disk + "/staging").c_str(), 0700) != 0 ||
                mkdir((disk + "/target").c_str(), 0755) != 0 ||
                mount((disk + "/staging").c_str(), staging.c_str(), nullptr, MS_BIND, nullptr) !=
                    0 ||
                mount((disk + "/target").c_str(), InstallTarget().c_str(), nullptr, MS_BIND,
                      nullptr) != 0)
                failures = std::string("cannot mount the small file system: ") +
                           std::strerror(errno) + "\n";
            else
                failures = body();
        }
        catch (const std::exception& error)
        {
            failures += std::string("an exception: ") + error.what() + "\n";
        }
        kt::WriteFile(report, failures);
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return "the child on the small file system did not finish";
    return kt::ReadFile(report);
}

// Collects the checks that failed where gtest cannot see them (in a child).
class Checks
{
public:
    void operator()(bool held, const std::string& what)
    {
        if (!held)
            failures_ += what + "\n";
    }
    const std::string& Failures() const { return failures_; }

private:
    std::string failures_;
};

class PackageInstallerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(InstallTarget());
        installer = kt::InstallPackageInstaller();
    }

    // A package of the payload in its own folder, its manifest first, with
    // its release record beside it signed with the development key.
    std::string SignedPackage(const std::vector<ArchiveEntry>& payload,
                              ArchiveFormat format = ArchiveFormat::Tar,
                              const std::string& version = "1.0") const
    {
        return SignedArchive(kt::WithManifest(payload, "PRODUCT", version), format);
    }

    std::string SignedArchive(const std::vector<ArchiveEntry>& entries,
                              ArchiveFormat format = ArchiveFormat::Tar) const
    {
        fs::create_directories(sandbox / "volume");
        const std::string package = sandbox / "volume/Product.pkg";
        fs::remove(package);
        kt::WriteArchive(package, entries, format);
        kt::WriteReleaseRecord(package, RecordFor(entries));
        return package;
    }

    // The record of the release that the entries' manifest names, read
    // from the entries themselves, so that a package libarchive cannot read
    // gets one too.
    static kt::RecordOptions RecordFor(const std::vector<ArchiveEntry>& entries)
    {
        kt::RecordOptions options;
        Korvane::Packages::PackageManifest manifest;
        std::string ignored;
        const bool named =
            !entries.empty() && entries.front().path == Korvane::Packages::kManifestEntryName &&
            Korvane::Packages::ParsePackageManifest(entries.front().content, manifest, ignored);
        options.sku = named ? manifest.sku : "PRODUCT";
        options.version = named ? manifest.version : "1.0";
        return options;
    }

    // The installer's arguments for package and its record (by default the
    // one beside it).
    static std::vector<std::string> Arguments(const std::string& package,
                                              const std::string& record = {})
    {
        return {"-verboseR",
                "-target",
                InstallTarget(),
                "-pkg",
                package,
                "-release",
                record.empty() ? RecordPath(package) : record};
    }

    static std::string RecordPath(const std::string& package)
    {
        return package + Korvane::Packages::kReleaseRecordSuffix;
    }

    kt::ProcessResult Install(const std::string& package, const std::string& record = {},
                              const std::map<std::string, std::string>& environment = {}) const
    {
        std::vector<std::string> arguments = Arguments(package, record);
        arguments.insert(arguments.begin(), "installer");
        return kt::RunProcess(installer, arguments, environment);
    }

    // A refusal: a non-zero exit with one line on standard error, and nothing
    // left in the target or in the staging folder.
    void ExpectRefused(const kt::ProcessResult& result) const
    {
        EXPECT_NE(result.exitStatus, 0);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(result.err.rfind("installer: ", 0), 0u) << result.err;
        EXPECT_TRUE(fs::is_empty(InstallTarget())) << "something was installed";
        EXPECT_TRUE(StagingIsEmpty());
    }

    bool StagingIsEmpty() const
    {
        const std::string staging = HelperInstallFolder() + "/staging";
        const std::string tree = InstallTarget() + "/.korvane-staging";
        return (!fs::exists(staging) || fs::is_empty(staging)) && !fs::exists(tree);
    }

    // A refusal that left the target, the receipts and the staging folders
    // exactly as they were.
    void ExpectRefusedUnchanged(const kt::ProcessResult& result,
                                const std::map<std::string, std::string>& target,
                                const std::map<std::string, std::string>& receipts) const
    {
        EXPECT_NE(result.exitStatus, 0);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(result.err.rfind("installer: ", 0), 0u) << result.err;
        EXPECT_EQ(Snapshot(InstallTarget()), target);
        EXPECT_EQ(Snapshot(ReceiptsFolder()), receipts);
        EXPECT_TRUE(StagingIsEmpty());
    }

    // Stops the installer (SIGSTOP) once one of its staging trees in the
    // target holds what ready looks for; false when it finished first.
    bool StopWhenATreeHolds(kt::ChildProcess& child,
                            const std::function<bool(const fs::path&)>& ready) const
    {
        const std::string staging = InstallTarget() + "/.korvane-staging";
        for (int polls = 0; polls < 40000 && child.Running(); ++polls)
        {
            boost::system::error_code error;
            for (fs::directory_iterator it(staging, error), end; !error && it != end; ++it)
            {
                if (ready(it->path()))
                {
                    kill(child.Pid(), SIGSTOP);
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }

    // The target as a snapshot, without the staging trees.
    std::map<std::string, std::string> TargetBesideTheStaging() const
    {
        const std::string staging = InstallTarget() + "/.korvane-staging";
        auto snapshot = Snapshot(InstallTarget());
        for (auto it = snapshot.begin(); it != snapshot.end();)
            it = it->first.compare(0, staging.size(), staging) == 0 ? snapshot.erase(it)
                                                                     : std::next(it);
        return snapshot;
    }

    // Everything the installer does for package, in its order, up to and
    // with the move, in a child that then ends without a word (a kill): its
    // tree and journal stay in the target. True when it got that far.
    bool KilledAfterTheMove(const std::string& package, const std::string& sku,
                            const std::string& version = "1.1") const
    {
        const pid_t killed = fork();
        if (killed == 0)
        {
            const std::string bytes = kt::ReadFile(package);
            const std::string receiptsFolder = ReceiptsFolder();
            Korvane::Packages::PackageReceipt previous;
            std::string error;
            Korvane::Tools::ReceiptStore receipts;
            Korvane::Tools::PayloadInstallation installation(InstallTarget());
            Korvane::Packages::PackageReceipt receipt{sku, version, {}, {}};
            std::string text;
            const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
            const bool hadReceipt =
                receipts.OpenAndLock(receiptsFolder, error) &&
                Korvane::Packages::ReadReceipt(receiptsFolder, sku, previous, error);
            const bool staged = error.empty() && installation.Stage(data, bytes.size(), error) &&
                                installation.Check(error);
            receipt.files = installation.ReceiptEntries();
            const bool moved =
                staged && Korvane::Packages::FormatReadableReceipt(receipt, text, error) &&
                (installation.SetReceipt(Korvane::Packages::ReceiptPath(receiptsFolder, sku), text),
                 true) &&
                installation.MoveIntoPlace(hadReceipt ? &previous : nullptr, error);
            _exit(moved ? 0 : 1);
        }
        int status = -1;
        return waitpid(killed, &status, 0) == killed && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }

    Korvane::Packages::PackageReceipt Receipt(const std::string& sku = "PRODUCT") const
    {
        Korvane::Packages::PackageReceipt receipt;
        std::string error;
        EXPECT_TRUE(Korvane::Packages::ReadReceipt(Korvane::Platform::ReceiptsFolder(), sku,
                                                   receipt, error))
            << error;
        return receipt;
    }

    kt::Sandbox sandbox;
    std::string installer;
};
}  // namespace

TEST_F(PackageInstallerTest, SignedPackageIsInstalledThroughAPrivateStagingFolder)
{
    for (const auto format : {ArchiveFormat::Tar, ArchiveFormat::TarGzip})
    {
        fs::remove_all(InstallTarget() + "/opt");
        const auto result = Install(SignedPackage(kPayload, format));
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(kt::ReadFile(InstallTarget() + "/opt/product/payload.txt"), "payload");
    }
    struct stat status
    {
    };
    ASSERT_EQ(lstat((HelperInstallFolder() + "/staging").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_TRUE(StagingIsEmpty());
}

// Root installs nothing without a release record that a trusted key signed:
// the record of the package beside it, read whole, never through a link.
TEST_F(PackageInstallerTest, PackagesWithoutAValidReleaseRecordAreRefused)
{
    const std::string otherKey = kt::MakeSigningKey(sandbox.Path(), "other");
    struct Case
    {
        std::string name;
        std::function<void(const std::string& package, const std::string& record)> spoil;
        std::string reason;
    };
    const Case cases[] = {
        {"no record file", [&](const std::string&, const std::string& r) { fs::remove(r); },
         "no usable release record: cannot open"},
        {"empty record file",
         [&](const std::string&, const std::string& r) { kt::WriteFile(r, ""); }, "is not JSON"},
        {"not JSON", [&](const std::string&, const std::string& r) { kt::WriteFile(r, "{\"s"); },
         "is not JSON"},
        {"larger than a record may be",
         [&](const std::string&, const std::string& r)
         {
             kt::WriteFile(
                 r, kt::ReadFile(r) + std::string(Korvane::Packages::kMaxReleaseRecordBytes, ' '));
         },
         "is larger than 65536 bytes"},
        {"a file of 8 GiB in the record's place",
         [&](const std::string&, const std::string& r) { fs::resize_file(r, 8ull << 30); },
         "is larger than 65536 bytes"},
        {"the signed text changed after signing",
         [&](const std::string&, const std::string& r)
         {
             std::string text = kt::ReadFile(r);
             const size_t at = text.find("\\\"serial\\\":1,");
             ASSERT_NE(at, std::string::npos) << text;
             text[at + 11] = '7';
             kt::WriteFile(r, text);
         },
         "is not signed by a trusted key"},
        {"signed by another key",
         [&](const std::string& p, const std::string&)
         {
             kt::RecordOptions options;
             options.privateKey = otherKey;
             kt::WriteReleaseRecord(p, options);
         },
         "is not signed by a trusted key"},
        {"record is a link",
         [&](const std::string&, const std::string& r)
         {
             fs::rename(r, sandbox / "real.release");
             fs::create_symlink(sandbox / "real.release", r);
         },
         "is a symbolic link"},
        {"package is a link",
         [&](const std::string& p, const std::string&)
         {
             fs::rename(p, sandbox / "real.pkg");
             fs::create_symlink(sandbox / "real.pkg", p);
         },
         "is a symbolic link"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(sandbox / "volume");
        const std::string package = SignedPackage(kPayload);
        c.spoil(package, RecordPath(package));
        const auto result = Install(package);
        ExpectRefused(result);
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_LT(result.peakMemoryKiB, kFewMiB) << "the record was read whole";
    }
    // The control: the same package with its own record.
    fs::remove_all(sandbox / "volume");
    const auto installed = Install(SignedPackage(kPayload));
    EXPECT_EQ(installed.exitStatus, 0) << installed.err;
    EXPECT_EQ(kt::ReadFile(InstallTarget() + "/opt/product/payload.txt"), "payload");
}

// The package is copied, hashed, read and extracted in fixed blocks: the
// installer's memory stays small however large the package is.
TEST_F(PackageInstallerTest, ALargePackageIsInstalledWithLittleMemory)
{
    constexpr size_t kLarge = 192 << 20;
    // The payload is gone from this process before the installer starts:
    // a child's peak memory counts what it shared with its parent before exec.
    const std::string package =
        SignedPackage({{"opt/product/large.bin", std::string(kLarge, 'L')}});
    ASSERT_GT(fs::file_size(package), kLarge);
    const auto result = Install(package);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(fs::file_size(InstallTarget() + "/opt/product/large.bin"), kLarge);
    EXPECT_LT(result.peakMemoryKiB, kFewMiB);
}

// The package must be the record's byte for byte: a package of another size
// is refused before anything is copied, one of the record's size whose
// SHA-256 differs before anything is extracted. Both name the SKU, what the
// record says and what came, and leave the target as it was.
TEST_F(PackageInstallerTest, APackageThatIsNotTheRecordsIsRefusedBeforeItIsExtracted)
{
    ASSERT_EQ(Install(SignedPackage(kPayload)).exitStatus, 0);
    const auto target = Snapshot(InstallTarget());
    const auto receipts = Snapshot(ReceiptsFolder());
    const std::string staging = HelperInstallFolder() + "/staging";
    const struct
    {
        const char* name;
        std::function<void(std::string&)> spoil;
        bool copied;  // whether the staging folder sees a copy
        std::string reason;
    } cases[] = {
        {"one byte changed", [](std::string& bytes) { bytes[bytes.size() / 2] ^= 0x01; }, true,
         "installer: The install failed (SKU PRODUCT, version 1.1: the package's SHA-256 is "},
        {"one byte longer", [](std::string& bytes) { bytes += '\0'; }, false,
         "installer: The install failed (SKU PRODUCT, version 1.1: the package " +
             (sandbox / "volume/Product.pkg") + " is "},
        {"one byte shorter", [](std::string& bytes) { bytes.pop_back(); }, false,
         "installer: The install failed (SKU PRODUCT, version 1.1: the package " +
             (sandbox / "volume/Product.pkg") + " is "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string package =
            SignedPackage({{"opt/product/payload.txt", "new"}}, ArchiveFormat::Tar, "1.1");
        const auto record = kt::RecordOf(package);
        std::string bytes = kt::ReadFile(package);
        c.spoil(bytes);
        kt::WriteFile(package, bytes);
        const int copies = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        const int trees = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(inotify_add_watch(copies, staging.c_str(), IN_CREATE), 0);
        ASSERT_GE(inotify_add_watch(trees, InstallTarget().c_str(), IN_CREATE), 0);

        const auto result = Install(package);
        ExpectRefusedUnchanged(result, target, receipts);
        EXPECT_EQ(result.err.rfind(c.reason, 0), 0u) << result.err;
        const std::string expected =
            c.copied ? "not " + record.package.sha256 + " as its release record says)\n"
                     : "not the " + std::to_string(record.package.size) +
                           " bytes of its release record)\n";
        EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
        EXPECT_EQ(!Events(copies).empty(), c.copied);
        EXPECT_TRUE(Events(trees).empty()) << "a staging tree was made";
        close(copies);
        close(trees);
    }
    const auto control =
        Install(SignedPackage({{"opt/product/payload.txt", "new"}}, ArchiveFormat::Tar, "1.1"));
    EXPECT_EQ(control.exitStatus, 0) << control.err;
    EXPECT_EQ(kt::ReadFile(InstallTarget() + "/opt/product/payload.txt"), "new");
}

// The record must be for the release the package's manifest names: a
// genuine record of another product or version, and a genuine package, do
// not make a release together.
TEST_F(PackageInstallerTest, ARecordOfAnotherProductOrVersionIsRefused)
{
    const struct
    {
        const char* name;
        std::string sku;
        std::string version;
        std::string reason;
    } cases[] = {
        {"another SKU", "OTHER", "", RecordForOther("OTHER", "1.0", "PRODUCT", "1.0")},
        {"another version", "", "1.1", RecordForOther("PRODUCT", "1.1", "PRODUCT", "1.0")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string package = SignedPackage(kPayload);
        kt::RecordOptions options;
        options.sku = c.sku;
        options.version = c.version;
        kt::WriteReleaseRecord(package, options);
        const auto result = Install(package);
        ExpectRefused(result);
        EXPECT_EQ(result.err, "installer: The install failed (" + c.reason + ")\n");
    }
    const auto control = Install(SignedPackage(kPayload));
    EXPECT_EQ(control.exitStatus, 0) << control.err;
}

// An expired record is refused before the package is copied, by root's own
// clock, with the skew "clock_skew_seconds" allows: the line gives the time
// it expired and what the maker must do. Within the allowance it passes.
TEST_F(PackageInstallerTest, AnExpiredRecordIsRefusedBeforeAnythingIsCopied)
{
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const struct
    {
        const char* name;
        int64_t expiredAgo;  // seconds before now
        std::optional<int64_t> skew;
        bool installed;
    } cases[] = {
        {"an hour ago", 3600, std::nullopt, false},
        {"just beyond the default allowance", 400, std::nullopt, false},
        {"a minute ago, within the default allowance", 60, std::nullopt, true},
        {"an hour ago, with two hours allowed", 3600, 7200, true},
        {"a minute ago, with no skew allowed", 60, 0, false},
        {"in an hour", -3600, 0, true},
    };
    const std::string staging = HelperInstallFolder() + "/staging";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        HelperConfiguration configuration;
        if (c.skew)
            configuration.clockSkewSeconds = *c.skew;
        kt::InstallPackageInstaller(configuration);
        fs::remove_all(InstallTarget() + "/opt");
        fs::remove(Korvane::Packages::ReceiptPath(ReceiptsFolder(), "PRODUCT"));
        const std::string package = SignedPackage(kPayload);
        kt::RecordOptions options;
        options.expires = now - c.expiredAgo;
        kt::WriteReleaseRecord(package, options);
        fs::create_directories(staging);
        fs::permissions(staging, fs::owner_all);
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(inotify_add_watch(watch, staging.c_str(), IN_CREATE), 0);

        const auto result = Install(package);
        const bool copied = !Events(watch).empty();
        close(watch);
        if (c.installed)
        {
            EXPECT_EQ(result.exitStatus, 0) << result.err;
            EXPECT_EQ(kt::ReadFile(InstallTarget() + "/opt/product/payload.txt"), "payload");
            continue;
        }
        ExpectRefused(result);
        EXPECT_FALSE(copied) << "the package was copied";
        const std::string expired = Korvane::Packages::FormatUtcTime(now - c.expiredAgo);
        EXPECT_EQ(result.err.rfind("installer: The install failed (the release record of SKU "
                                   "PRODUCT, version 1.0 expired at " +
                                       expired + " (",
                                   0),
                  0u)
            << result.err;
        EXPECT_NE(result.err.find("the maker must sign it again (korvane-release refresh))\n"),
                  std::string::npos)
            << result.err;
    }
}

// The receipt keeps the serial of the record it was installed by, and a
// record of a lower serial is refused even for the same or a newer version:
// a genuine old record cannot be replayed after a newer one. The same serial
// (a repair, or an installation signed once) passes.
TEST_F(PackageInstallerTest, ARecordOfASerialLowerThanTheReceiptsIsRefused)
{
    const auto withSerial = [&](uint64_t serial, const std::string& version)
    {
        const std::string package = SignedPackage(kPayload, ArchiveFormat::Tar, version);
        kt::RecordOptions options;
        options.serial = serial;
        kt::WriteReleaseRecord(package, options);
        return Install(package);
    };
    ASSERT_EQ(withSerial(5, "1.0").exitStatus, 0);
    EXPECT_EQ(Receipt().releaseSerial, 5u);
    const auto target = Snapshot(InstallTarget());
    const auto receipts = Snapshot(ReceiptsFolder());

    for (const char* version : {"1.0", "1.1"})
    {
        SCOPED_TRACE(version);
        const auto replayed = withSerial(4, version);
        ExpectRefusedUnchanged(replayed, target, receipts);
        EXPECT_EQ(replayed.err, std::string("installer: The install failed (the release record "
                                            "of SKU PRODUCT, version ") +
                                    version +
                                    " has serial 4, lower than serial 5 of the installed "
                                    "release: an older record was replayed)\n");
    }
    const auto repair = withSerial(5, "1.0");
    EXPECT_EQ(repair.exitStatus, 0) << repair.err;
    EXPECT_EQ(Receipt().releaseSerial, 5u);
    const auto newer = withSerial(6, "1.1");
    EXPECT_EQ(newer.exitStatus, 0) << newer.err;
    EXPECT_EQ(Receipt().releaseSerial, 6u);
}

// Without a record the installer has nothing to check against: it is not
// even started that way.
TEST_F(PackageInstallerTest, WithoutARecordTheInstallerDoesNotStart)
{
    const std::string package = SignedPackage(kPayload);
    const auto result = kt::RunProcess(
        installer, {"installer", "-verboseR", "-target", InstallTarget(), "-pkg", package});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_NE(result.err.find("usage: installer"), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_empty(InstallTarget()));
}

TEST_F(PackageInstallerTest, WithoutATrustedKeyEveryPackageIsRefused)
{
    const std::string keys = HelperInstallFolder() + "/package-keys.pem";
    const std::string configuration = HelperConfigurationPath();
    const std::string savedConfiguration = kt::ReadFile(configuration);
    struct Case
    {
        std::string name;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"keys file missing", [&] { fs::remove(keys); }},
        {"keys file empty", [&] { kt::WriteFile(keys, ""); }},
        {"keys file writable by others",
         [&] { fs::permissions(keys, fs::add_perms | fs::others_write); }},
        {"a private key instead",
         [&] {
             fs::copy_file(kt::DevelopmentPrivateKey(), keys, fs::copy_options::overwrite_existing);
         }},
        {"no keys named", [&] { kt::WriteFile(configuration, "{}"); }},
    };
    const std::string package = SignedPackage(kPayload);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        kt::InstallPackageInstaller();
        c.spoil();
        ExpectRefused(Install(package));
    }
}

TEST_F(PackageInstallerTest, OnlyTarArchivesAreInstalled)
{
    const std::string image = SignedPackage(kPayload, ArchiveFormat::Iso9660);
    ExpectRefused(Install(image));
    kt::WriteFile(image, "not an archive at all");
    kt::WriteReleaseRecord(image, RecordFor({}));
    ExpectRefused(Install(image));
}

TEST_F(PackageInstallerTest, EntriesOtherThanFilesFoldersAndInnerLinksAreRefused)
{
    const ArchiveEntry first = {"opt/product/first.txt", "written first?"};
    const std::vector<ArchiveEntry> hostile[] = {
        {{"opt/product/fifo", "", ArchiveEntry::Kind::Fifo}},
        {{"opt/product/null", "", ArchiveEntry::Kind::CharacterDevice}},
        {{"opt/product/disk", "", ArchiveEntry::Kind::BlockDevice}},
        {{"opt/product/hard", "opt/product/first.txt", ArchiveEntry::Kind::HardLink}},
        {{"opt/product/out", "../../..", ArchiveEntry::Kind::Link}},
        {{"opt/product/etc", "/etc", ArchiveEntry::Kind::Link}},
        {{"opt/../../escaped", "x"}},
    };
    for (const auto& entries : hostile)
    {
        SCOPED_TRACE(entries.front().path);
        std::vector<ArchiveEntry> package = kPayload;
        package.push_back(first);
        package.insert(package.end(), entries.begin(), entries.end());
        ExpectRefused(Install(SignedPackage(package)));
        EXPECT_FALSE(fs::exists(sandbox / "escaped"));
    }
    // Links that stay inside the target are kept.
    std::vector<ArchiveEntry> inner = kPayload;
    inner.push_back({"opt/product/current", "payload.txt", ArchiveEntry::Kind::Link});
    inner.push_back({"opt/latest", InstallTarget() + "/opt/product", ArchiveEntry::Kind::Link});
    const auto result = Install(SignedPackage(inner));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(kt::ReadFile(InstallTarget() + "/opt/product/current"), "payload");
    EXPECT_EQ(kt::ReadFile(InstallTarget() + "/opt/latest/payload.txt"), "payload");
}

TEST_F(PackageInstallerTest, SetIdBitsAreDropped)
{
    std::vector<ArchiveEntry> entries = kPayload;
    entries.push_back({"opt/product/tool", "#!/bin/sh\n", ArchiveEntry::Kind::File, 06755});
    entries.push_back({"opt/shared", "", ArchiveEntry::Kind::Folder, 03777});
    const auto result = Install(SignedPackage(entries));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    struct stat status
    {
    };
    ASSERT_EQ(stat((InstallTarget() + "/opt/product/tool").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07000, 0u);
    EXPECT_NE(status.st_mode & 0100, 0u) << "the permission bits are kept";
    ASSERT_EQ(stat((InstallTarget() + "/opt/shared").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07000, 0u);
}

// A genuine release whose maker built it under umask 000, installed by a
// permitted user of another uid: the folders the machine had keep their modes
// and owners, and what the package creates is not writable by group or others.
TEST_F(PackageInstallerTest, FoldersThatExistedKeepTheirModesAndNewOnesAreNotWritableByOthers)
{
    struct Existing
    {
        const char* path;
        mode_t mode;
    };
    const Existing existing[] = {
        {"tmp", 01777}, {"root", 0700}, {"var/mail", 02775}, {"opt", 0755}};
    for (const auto& folder : existing)
    {
        const std::string path = InstallTarget() + "/" + folder.path;
        fs::create_directories(path);
        ASSERT_EQ(chmod(path.c_str(), folder.mode), 0);
        ASSERT_EQ(chown(path.c_str(), kt::kNobodyUid, kt::kNobodyUid), 0);
    }
    const auto folder = ArchiveEntry::Kind::Folder;
    const std::vector<ArchiveEntry> payload = {
        {"tmp", "", folder, 0777},
        {"tmp/x", "x", ArchiveEntry::Kind::File, 0666},
        {"root", "", folder, 0777},
        {"root/y", "y", ArchiveEntry::Kind::File, 0777},
        {"var/mail", "", folder, 0777},
        {"var/mail/m", "m"},
        {"opt", "", folder, 0777},
        {"opt/z", "", folder, 0777},
        {"opt/new/deep/f", "f", ArchiveEntry::Kind::File, 0775},
    };
    const std::string package = SignedPackage(payload);
    fs::permissions(sandbox.Path(), fs::perms(0711));
    fs::permissions(sandbox / "volume", fs::perms(0755));
    fs::permissions(package, fs::perms(0644));
    fs::permissions(RecordPath(package), fs::perms(0644));
    const auto installed =
        Install(package, {}, {{"KORVANE_CLIENT_UID", std::to_string(kt::kNobodyUid)}});
    ASSERT_EQ(installed.exitStatus, 0) << installed.err;

    const auto modeAndOwner = [&](const std::string& relative)
    {
        struct stat status
        {
        };
        EXPECT_EQ(lstat((InstallTarget() + "/" + relative).c_str(), &status), 0) << relative;
        return std::make_pair(status.st_mode & 07777, status.st_uid);
    };
    for (const auto& folder : existing)
        EXPECT_EQ(modeAndOwner(folder.path), std::make_pair(folder.mode, kt::kNobodyUid))
            << folder.path;
    const std::pair<const char*, mode_t> created[] = {
        {"opt/z", 0755},          {"opt/new", 0755}, {"opt/new/deep", 0755},
        {"opt/new/deep/f", 0755}, {"tmp/x", 0644},   {"root/y", 0755},
    };
    for (const auto& [path, mode] : created)
        EXPECT_EQ(modeAndOwner(path), std::make_pair(mode, geteuid())) << path;
    EXPECT_EQ(kt::ReadFile(InstallTarget() + "/var/mail/m"), "m");
}

// Each file is written under a temporary name and renamed into place, so an
// interrupted installation leaves no half-written file under its real name;
// a file already in place is replaced, never rewritten, so a second name of
// the old file keeps the old bytes.
TEST_F(PackageInstallerTest, InstalledFilesAreRenamedIntoPlace)
{
    const std::string folder = InstallTarget() + "/opt/product";
    fs::create_directories(folder);
    kt::WriteFile(folder + "/payload.txt", "old");
    fs::create_hard_link(folder + "/payload.txt", sandbox / "old-name");
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);

    const auto result = Install(SignedPackage(kPayload));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(kt::ReadFile(folder + "/payload.txt"), "payload");
    EXPECT_EQ(kt::ReadFile(sandbox / "old-name"), "old");
    bool createdUnderItsName = false;
    bool renamedIntoPlace = false;
    for (const auto& [mask, name] : Events(watch))
    {
        createdUnderItsName |= (mask & IN_CREATE) && name == "payload.txt";
        renamedIntoPlace |= (mask & IN_MOVED_TO) && name == "payload.txt";
    }
    close(watch);
    EXPECT_FALSE(createdUnderItsName);
    EXPECT_TRUE(renamedIntoPlace);
}

// Whoever owns the mounted folder may swap the package at any moment, so the
// installer must read it through its path exactly once: verifying one copy
// and extracting another would install what nobody signed.
TEST_F(PackageInstallerTest, PackageIsOpenedThroughItsPathOnlyOnce)
{
    const std::string package = SignedPackage(kPayload);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Reads and closes are watched too: inotify merges an event with an
    // identical one still unread, so two opens in a row would count as one.
    ASSERT_GE(inotify_add_watch(watch, package.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE), 0);
    const auto result = Install(package);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    int opens = 0;
    for (const auto& event : Events(watch))
        opens += (event.first & IN_OPEN) ? 1 : 0;
    close(watch);
    EXPECT_EQ(opens, 1);
}

TEST_F(PackageInstallerTest, ReceiptRecordsTheVersionTheFilesAndTheUninstallers)
{
    std::vector<ArchiveEntry> payload = kPayload;
    payload.push_back({"opt/product/uninstall.sh", "#!/bin/sh\n"});
    payload.push_back({"opt/product/current", "payload.txt", ArchiveEntry::Kind::Link});
    const auto result = Install(
        SignedArchive(kt::WithManifest(payload, "PRODUCT", "1.2", {"opt/product/uninstall.sh"})));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_FALSE(fs::exists(InstallTarget() + "/+MANIFEST")) << "the manifest is not payload";
    EXPECT_FALSE(fs::exists(InstallTarget() + "/.korvane-staging"));

    const auto receipt = Receipt();
    EXPECT_EQ(receipt.version, "1.2");
    EXPECT_EQ(receipt.releaseSerial, 1u) << "the serial of the record it was installed by";
    const std::vector<Korvane::Packages::ReceiptEntry> files = {
        {"opt/product/payload.txt",
         "239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5", ""},
        {"opt/product/uninstall.sh",
         "a8076d3d28d21e02012b20eaf7dbf75409a6277134439025f282e368e3305abf", ""},
        {"opt/product/current", "", "payload.txt"},
    };
    ASSERT_EQ(receipt.files.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(receipt.files[i], files[i]) << files[i].path;
    EXPECT_EQ(receipt.uninstallers, std::vector<std::string>{"opt/product/uninstall.sh"});
    struct stat status
    {
    };
    ASSERT_EQ(
        lstat(
            Korvane::Packages::ReceiptPath(Korvane::Platform::ReceiptsFolder(), "PRODUCT").c_str(),
            &status),
        0);
    EXPECT_EQ(status.st_mode & 0777, 0644u) << "readable by everyone, written by root alone";
    EXPECT_EQ(status.st_uid, geteuid());
    ASSERT_EQ(lstat(ReceiptsFolder().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);
    EXPECT_EQ(fs::path(ReceiptsFolder()).parent_path(),
              fs::path(HelperInstallFolder()).parent_path())
        << "receipts lie beside the helper's home, not in it";
}

TEST_F(PackageInstallerTest, AVersionLowerThanTheReceiptIsRefusedAndTheSameOneRepairs)
{
    const std::vector<ArchiveEntry> newer = {{"opt/product/payload.txt", "version 1.1"}};
    ASSERT_EQ(Install(SignedPackage(newer, ArchiveFormat::Tar, "1.1")).exitStatus, 0);
    const auto target = Snapshot(InstallTarget());
    const auto receipts = Snapshot(ReceiptsFolder());

    const auto older = Install(
        SignedPackage({{"opt/product/payload.txt", "version 1.0"}}, ArchiveFormat::Tar, "1.0"));
    ExpectRefusedUnchanged(older, target, receipts);
    EXPECT_NE(older.err.find("SKU PRODUCT, version 1.0: lower than the installed version 1.1"),
              std::string::npos)
        << older.err;

    // The repair puts the release's file back; the damaged one differs from
    // its receipt, so it is kept beside rather than lost.
    kt::WriteFile(InstallTarget() + "/opt/product/payload.txt", "damaged");
    const auto repair = Install(SignedPackage(newer, ArchiveFormat::Tar, "1.1.0"));
    EXPECT_EQ(repair.exitStatus, 0) << repair.err;
    auto repaired = target;
    repaired[InstallTarget() + "/opt/product/payload.txt.korvane-save"] = "33188 damaged";
    EXPECT_EQ(Snapshot(InstallTarget()), repaired);
}

// Two products shipping one path: the second is refused, naming both, and
// the first product's file stays; the same product with a path of its own
// installs.
TEST_F(PackageInstallerTest, APathAnotherProductListsIsRefused)
{
    ASSERT_EQ(Install(SignedPackage({{"opt/shared/tool", "first"}})).exitStatus, 0);
    const auto target = Snapshot(InstallTarget());
    const auto receipts = Snapshot(ReceiptsFolder());
    const auto other = [&](const std::string& path) {
        return Install(SignedArchive(kt::WithManifest({{path, "second"}}, "OTHER", "1.0")));
    };

    const auto refused = other("opt/shared/tool");
    ExpectRefusedUnchanged(refused, target, receipts);
    EXPECT_NE(refused.err.find(
                  "SKU OTHER, version 1.0: entry \"opt/shared/tool\" is a file of SKU PRODUCT"),
              std::string::npos)
        << refused.err;
    const auto own = other("opt/shared/other-tool");
    EXPECT_EQ(own.exitStatus, 0) << own.err;
    EXPECT_EQ(kt::ReadFile(InstallTarget() + "/opt/shared/tool"), "first");
}

// A file the user changed is never replaced or removed without a word: the
// next version keeps it beside itself and says so; files as their receipt
// recorded them are replaced or removed as before.
TEST_F(PackageInstallerTest, FilesTheUserChangedAreKeptBesideAndReported)
{
    const std::string folder = InstallTarget() + "/opt/p/";
    ASSERT_EQ(Install(SignedPackage({{"opt/p/changed", "1"},
                                     {"opt/p/changed-dropped", "1"},
                                     {"opt/p/same", "1"},
                                     {"opt/p/same-dropped", "1"}},
                                    ArchiveFormat::Tar, "1.0"))
                  .exitStatus,
              0);
    kt::WriteFile(folder + "changed", "mine");
    kt::WriteFile(folder + "changed-dropped", "mine too");

    const auto next = Install(
        SignedPackage({{"opt/p/changed", "2"}, {"opt/p/same", "2"}}, ArchiveFormat::Tar, "1.1"));
    ASSERT_EQ(next.exitStatus, 0) << next.err;
    std::map<std::string, std::string> files;
    for (fs::directory_iterator it(folder), end; it != end; ++it)
        files[it->path().filename().string()] = kt::ReadFile(it->path().string());
    EXPECT_EQ(files, (std::map<std::string, std::string>{
                         {"changed", "2"},
                         {"changed.korvane-save", "mine"},
                         {"changed-dropped.korvane-save", "mine too"},
                         {"same", "2"},
                     }));
    for (const char* name : {"changed", "changed-dropped"})
        EXPECT_NE(next.err.find(std::string("installer: SKU PRODUCT, version 1.1: kept the changed "
                                            "file opt/p/") +
                                name + " as opt/p/" + name + ".korvane-save\n"),
                  std::string::npos)
            << next.err;
}

// An installation that runs out of inodes at each point in turn: the second
// of two versions, which replaces a file and makes folders, retried with one
// more inode each time on a file system that has exactly that many left:
// while staging, while starting its journal, while keeping the file it
// replaces, and in the middle of the move, after a file was already
// replaced. Each time the target comes back byte for byte; with room, the
// same installation goes through. Once with the target on one file system,
// and once with the product's folder on a file system of its own, where each
// file is copied beside its place before its rename.
TEST_F(PackageInstallerTest, AnInstallationThatFailsAnywhereLeavesTheTargetAsItWas)
{
    KORVANE_REQUIRE_ROOT();
    const std::string results = sandbox / "results";
    const std::string target = InstallTarget();
    const std::string second = SignedPackage({{"opt/product/a", "new"},
                                              {"opt/new", "", ArchiveEntry::Kind::Folder},
                                              {"opt/new/b", "b"},
                                              {"opt/new2", "", ArchiveEntry::Kind::Folder},
                                              {"opt/new2/c", "c"},
                                              {"etc/product.conf", "conf"}},
                                             ArchiveFormat::Tar, "1.1");
    fs::rename(second, sandbox / "second.pkg");
    fs::rename(RecordPath(second), sandbox / "second.pkg.release");
    const std::string first = SignedPackage(
        {{"opt", "", ArchiveEntry::Kind::Folder}, {"opt/product/a", "old"}}, ArchiveFormat::Tar,
        "1.0");
    fs::rename(first, sandbox / "first.pkg");
    fs::rename(RecordPath(first), sandbox / "first.pkg.release");

    for (const bool ownFileSystem : {false, true})
    {
        SCOPED_TRACE(ownFileSystem ? "opt on a file system of its own" : "one file system");
        fs::remove(Korvane::Packages::ReceiptPath(ReceiptsFolder(), "PRODUCT"));
        const std::string faulted = ownFileSystem ? target + "/opt" : target;
        const pid_t child = fork();
        if (child == 0)
        {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", target.c_str(), "tmpfs", 0, "size=4g") != 0 ||
                (ownFileSystem && (mkdir(faulted.c_str(), 0755) != 0 ||
                                   mount("tmpfs", faulted.c_str(), "tmpfs", 0, "size=4g") != 0)))
                _exit(2);
            std::ofstream out(results);
            out << "first " << Install(sandbox / "first.pkg").exitStatus << "\n";
            struct statvfs space
            {
            };
            statvfs(faulted.c_str(), &space);
            const auto used = space.f_files - space.f_ffree;
            const auto before = Snapshot(target);
            int failures = 0;
            bool allUnchanged = true;
            bool duringTheMove = false;
            for (unsigned long room = 1; room < 40; ++room)
            {
                const std::string options = "nr_inodes=" + std::to_string(used + room);
                if (mount("tmpfs", faulted.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) != 0)
                    _exit(3);
                const auto attempt = Install(sandbox / "second.pkg");
                if (attempt.exitStatus == 0)
                {
                    out << "installed " << kt::ReadFile(target + "/opt/product/a")
                        << kt::ReadFile(target + "/opt/new2/c") << "\n";
                    for (const auto& [path, description] : Snapshot(target))
                        if (path.find("/.korvane-") != std::string::npos)
                            out << "left " << path << "\n";
                    break;
                }
                ++failures;
                allUnchanged = allUnchanged && Snapshot(target) == before && StagingIsEmpty();
                duringTheMove = duringTheMove || attempt.err.find(
                                                     "cannot make the folder \"opt/new2\": "
                                                     "No space left on device") != std::string::npos;
            }
            out << "failures " << (failures > 3) << "\nunchanged " << allUnchanged
                << "\nduring the move " << duringTheMove << "\n";
            out.close();
            _exit(0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(kt::ReadFile(results),
                  "first 0\ninstalled newc\nfailures 1\nunchanged 1\nduring the move 1\n");
    }
}

// The receipt is an installation's point of no return. Killed after writing
// it, an installation is finished by the next one: its files stay and what it
// kept aside goes. Killed before, it is undone. Both on the tree's own file
// system and with the product's folder on another one, where what is kept
// aside is a hidden name beside the file. The killed installation is the
// installer's own code run in a child that ends without a word.
TEST_F(PackageInstallerTest, AKilledInstallationIsFinishedOnceItsReceiptIsWrittenAndUndoneBefore)
{
    KORVANE_REQUIRE_ROOT();
    const std::string target = InstallTarget();
    const std::string receiptsFolder = ReceiptsFolder();
    const std::string receiptFile = Korvane::Packages::ReceiptPath(receiptsFolder, "PRODUCT");
    const std::vector<ArchiveEntry> first = {{"opt", "", ArchiveEntry::Kind::Folder},
                                             {"opt/product/a", "old"},
                                             {"opt/product/dropped", "d"},
                                             {"etc/product.conf", "1"}};
    const std::vector<ArchiveEntry> second = {{"opt/product/a", "new"},
                                              {"opt/product/b", "b"},
                                              {"etc/product.conf", "2"}};
    const std::string results = sandbox / "results";
    for (const bool ownFileSystem : {false, true})
        for (const bool receiptWritten : {false, true})
        {
            SCOPED_TRACE(std::string(ownFileSystem ? "opt on its own" : "one file system") +
                         (receiptWritten ? ", killed after the receipt" : ", killed before it"));
            fs::remove(receiptFile);
            fs::remove(results);
            const std::string firstPackage = SignedPackage(first, ArchiveFormat::Tar, "1.0");
            fs::rename(firstPackage, sandbox / "first.pkg");
            fs::rename(RecordPath(firstPackage), sandbox / "first.pkg.release");
            const std::string package = SignedPackage(second, ArchiveFormat::Tar, "1.1");
            const pid_t child = fork();
            if (child == 0)
            {
                Checks check;
                const std::string opt = target + "/opt";
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("tmpfs", target.c_str(), "tmpfs", 0, "size=4g") != 0 ||
                    (ownFileSystem && (mkdir(opt.c_str(), 0755) != 0 ||
                                       mount("tmpfs", opt.c_str(), "tmpfs", 0, "size=4g") != 0)))
                    _exit(2);
                check(Install(sandbox / "first.pkg").exitStatus == 0, "the first version failed");
                const auto before = Snapshot(target);
                const pid_t killed = fork();
                if (killed == 0)
                {
                    // Everything the installer does, in its order, up to
                    // the kill; _exit runs no destructor.
                    const std::string bytes = kt::ReadFile(package);
                    Korvane::Packages::PackageReceipt previous;
                    std::string error;
                    Korvane::Tools::ReceiptStore receipts;
                    Korvane::Tools::PayloadInstallation installation(target);
                    Korvane::Packages::PackageReceipt receipt{"PRODUCT", "1.1", {}, {}};
                    std::string text;
                    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
                    const bool staged =
                        receipts.OpenAndLock(receiptsFolder, error) &&
                        Korvane::Packages::ReadReceipt(receiptsFolder, "PRODUCT", previous,
                                                       error) &&
                        installation.Stage(data, bytes.size(), error) && installation.Check(error);
                    receipt.files = installation.ReceiptEntries();
                    const bool moved =
                        staged && Korvane::Packages::FormatReadableReceipt(receipt, text, error) &&
                        (installation.SetReceipt(receiptFile, text), true) &&
                        installation.MoveIntoPlace(&previous, error) &&
                        installation.RemoveDropped(previous, error) &&
                        (!receiptWritten || receipts.Write("PRODUCT", text, error));
                    _exit(moved ? 0 : 1);
                }
                int status = -1;
                check(waitpid(killed, &status, 0) == killed && WIFEXITED(status) &&
                          WEXITSTATUS(status) == 0,
                      "the killed installation did not get as far as asked");
                check(fs::exists(target + "/.korvane-staging"), "no tree was left behind");

                const auto other = Install(
                    SignedArchive(kt::WithManifest({{"srv/other/x", "x"}}, "OTHER", "1.0")));
                check(other.exitStatus == 0, "the next installation failed: " + other.err);
                check(StagingIsEmpty(), "the killed installation's tree is still there");
                auto after = Snapshot(target);
                for (const char* made : {"/srv", "/srv/other", "/srv/other/x"})
                    after.erase(target + made);
                if (receiptWritten)
                {
                    std::map<std::string, std::string> files;
                    for (const auto& [path, description] : after)
                        if (description.rfind(std::to_string(S_IFREG | 0644) + " ", 0) == 0)
                            files[path.substr(target.size() + 1)] =
                                description.substr(description.find(' ') + 1);
                    check(files == std::map<std::string, std::string>{{"opt/product/a", "new"},
                                                                      {"opt/product/b", "b"},
                                                                      {"etc/product.conf", "2"}},
                          "not the files of the finished installation");
                    check(Receipt().version == "1.1", "not the receipt it wrote");
                }
                else
                {
                    check(after == before, "the target was not brought back");
                    check(Receipt().version == "1.0", "not the earlier receipt");
                }
                kt::WriteFile(results, check.Failures());
                _exit(0);
            }
            int status = -1;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(kt::ReadFile(results), "");
        }
}

TEST_F(PackageInstallerTest, FilesThatANewerVersionDroppedAreRemoved)
{
    std::vector<ArchiveEntry> first = kPayload;
    first.push_back({"opt/product/dropped.txt", "old"});
    first.push_back({"opt/product/dropped-link", "dropped.txt", ArchiveEntry::Kind::Link});
    ASSERT_EQ(Install(SignedPackage(first, ArchiveFormat::Tar, "1.0")).exitStatus, 0);
    kt::WriteFile(InstallTarget() + "/opt/product/users-own.txt", "not the package's");

    const auto result = Install(SignedPackage(kPayload, ArchiveFormat::Tar, "1.1"));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_FALSE(fs::exists(InstallTarget() + "/opt/product/dropped.txt"));
    EXPECT_FALSE(fs::is_symlink(InstallTarget() + "/opt/product/dropped-link"));
    EXPECT_EQ(kt::ReadFile(InstallTarget() + "/opt/product/payload.txt"), "payload");
    EXPECT_TRUE(fs::exists(InstallTarget() + "/opt/product/users-own.txt"));
    const auto receipt = Receipt();
    EXPECT_EQ(receipt.version, "1.1");
    ASSERT_EQ(receipt.files.size(), 1u);
    EXPECT_EQ(receipt.files[0].path, "opt/product/payload.txt");
}

// A package is checked whole before the first file of the target changes.
TEST_F(PackageInstallerTest, APackageRefusedAtItsLastEntryChangesNothing)
{
    ASSERT_EQ(Install(SignedPackage(kPayload)).exitStatus, 0);
    const auto target = Snapshot(InstallTarget());
    const auto receipts = Snapshot(ReceiptsFolder());
    const struct
    {
        const char* name;
        std::vector<ArchiveEntry> tail;
        const char* reason;
    } cases[] = {
        {"a FIFO last", {{"opt/product/fifo", "", ArchiveEntry::Kind::Fifo}}, "is a FIFO"},
        {"a link through a link to the target itself",
         {{"a", ".", ArchiveEntry::Kind::Link}, {"b", "a/..", ArchiveEntry::Kind::Link}},
         "entry \"b\" links outside the target"},
        {"a link that climbs through another",
         {{"opt/product/up", "..", ArchiveEntry::Kind::Link},
          {"opt/product/out", "up/../../..", ArchiveEntry::Kind::Link}},
         "links outside the target"},
        {"a file written through a link of the package",
         {{"opt/product/dir", "/etc", ArchiveEntry::Kind::Link}, {"opt/product/dir/passwd", "x"}},
         "entry \"opt/product/dir/passwd\" goes through something that is not a folder"},
        {"a second manifest", {{"+MANIFEST", "{}"}}, "entry \"+MANIFEST\" has a name the installer keeps for itself"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<ArchiveEntry> payload = {{"opt/product/payload.txt", "new"},
                                             {"opt/product/new.txt", "new file"}};
        payload.insert(payload.end(), c.tail.begin(), c.tail.end());
        const auto result = Install(SignedPackage(payload, ArchiveFormat::Tar, "1.1"));
        ExpectRefusedUnchanged(result, target, receipts);
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    }
}

// Killed in the middle of staging, the installer leaves every path of the
// target as it was; the next installation removes what it left behind.
TEST_F(PackageInstallerTest, KilledHalfwayLeavesTheTargetAsItWas)
{
    ASSERT_EQ(Install(SignedPackage(kPayload)).exitStatus, 0);
    const auto before = Snapshot(InstallTarget());
    std::vector<ArchiveEntry> large = {{"opt/product/payload.txt", "new"}};
    const std::string block(256 << 10, 'n');
    for (int i = 0; i < 40; ++i)
        large.push_back({"opt/product/part-" + std::to_string(i), block});
    const std::string package = SignedPackage(large, ArchiveFormat::Tar, "1.1");

    const std::string staging = InstallTarget() + "/.korvane-staging";
    kt::ChildProcess child(installer, Arguments(package));
    // Stopped once a few parts are staged: halfway, whatever the machine's speed.
    ASSERT_TRUE(StopWhenATreeHolds(child, [](const fs::path& tree)
                                   { return fs::exists(tree / "opt/product/part-3"); }))
        << "the installer finished before it could be stopped";
    const auto halfway = TargetBesideTheStaging();
    EXPECT_EQ(halfway, before);
    kill(child.Pid(), SIGKILL);
    child.Stop();
    EXPECT_EQ(Receipt().version, "1.0");

    const auto next = Install(SignedPackage(kPayload, ArchiveFormat::Tar, "1.0"));
    EXPECT_EQ(next.exitStatus, 0) << next.err;
    EXPECT_FALSE(fs::exists(staging)) << "the killed installation's tree is still there";
    EXPECT_EQ(Snapshot(InstallTarget()), before);
}

// Killed in the middle of the move, after some files were replaced: the next
// installation, of another product, first undoes what the killed one changed.
// So too for a repair, whose receipt is already in place and so marks no
// point of no return: the files it had put back are taken away again, as
// its receipt was before it.
TEST_F(PackageInstallerTest, KilledDuringTheMoveIsUndoneByTheNextInstallation)
{
    std::vector<ArchiveEntry> old, next;
    for (int i = 0; i < 1000; ++i)
    {
        old.push_back({"opt/product/f-" + std::to_string(i), "old"});
        next.push_back({"opt/product/f-" + std::to_string(i), "new"});
    }
    next.push_back({"opt/added/g", "g"});
    const std::string staging = InstallTarget() + "/.korvane-staging";
    for (const bool repair : {false, true})
    {
        SCOPED_TRACE(repair ? "a repair of deleted files" : "a new version");
        fs::remove_all(InstallTarget());
        fs::create_directories(InstallTarget());
        fs::remove(Korvane::Packages::ReceiptPath(ReceiptsFolder(), "PRODUCT"));
        fs::remove(Korvane::Packages::ReceiptPath(ReceiptsFolder(), "OTHER"));
        ASSERT_EQ(Install(SignedPackage(old, ArchiveFormat::Tar, "1.0")).exitStatus, 0);
        if (repair)
            fs::remove_all(InstallTarget() + "/opt/product");
        const auto before = Snapshot(InstallTarget());
        const std::string package = repair ? SignedPackage(old, ArchiveFormat::Tar, "1.0")
                                           : SignedPackage(next, ArchiveFormat::Tar, "1.1");

        kt::ChildProcess child(installer, Arguments(package));
        ASSERT_TRUE(StopWhenATreeHolds(
            child,
            [repair](const fs::path& tree)
            {
                // Some files into the move: the receipt it opens with is not a step.
                const auto journal = tree / ".korvane-staging/journal";
                return fs::exists(journal) &&
                       StepsIn(kt::ReadFile(journal.string()), repair ? 'N' : 'B') > 20;
            }))
            << "the installer finished before it could be stopped";
        const auto halfway = TargetBesideTheStaging();
        EXPECT_NE(halfway, before) << "stopped before the move began";
        kill(child.Pid(), SIGKILL);
        child.Stop();

        const auto other =
            Install(SignedArchive(kt::WithManifest({{"opt/other/x", "x"}}, "OTHER", "1.0")));
        EXPECT_EQ(other.exitStatus, 0) << other.err;
        EXPECT_FALSE(fs::exists(staging)) << "the killed installation's tree is still there";
        auto after = Snapshot(InstallTarget());
        after.erase(InstallTarget() + "/opt/other");
        after.erase(InstallTarget() + "/opt/other/x");
        EXPECT_EQ(after, before);
        EXPECT_EQ(Receipt().version, "1.0");
    }
}

// Root copies a package only within the limit and the free-space reserve of
// the helper's configuration, and stops copying a file that keeps growing.
TEST_F(PackageInstallerTest, APackageBeyondTheLimitIsRefusedBeforeAnythingIsCopied)
{
    Korvane::Platform::HelperConfiguration limited;
    limited.maxPackageBytes = 1ull << 30;
    kt::InstallPackageInstaller(limited);
    fs::create_directories(sandbox / "volume");
    const std::string package = sandbox / "volume/Huge.pkg";
    {
        std::ofstream(package).flush();
    }
    fs::resize_file(package, 3ull << 30);
    // The record of its size; its digest is never reached.
    Korvane::Packages::ReleaseRecord record;
    record.sku = "PRODUCT";
    record.version = "1.0";
    record.serial = 1;
    record.expires = std::time(nullptr) + 3600;
    record.image = {"Huge.dmg", 1, std::string(64, 'a')};
    record.package = {"Huge.pkg", static_cast<int64_t>(3ull << 30), std::string(64, 'a')};
    kt::WriteFile(RecordPath(package), kt::SignedRecordText(record));
    const std::string staging = HelperInstallFolder() + "/staging";
    fs::create_directories(staging);
    fs::permissions(staging, fs::owner_all);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, staging.c_str(), IN_CREATE | IN_MODIFY), 0);

    const auto result = Install(package);
    ExpectRefused(result);
    EXPECT_NE(result.err.find("the package is 3221225472 bytes, more than the limit of "
                              "1073741824 bytes"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(Events(watch).empty()) << "a copy was started";
    close(watch);

    Korvane::Platform::HelperConfiguration reserved;
    reserved.freeSpaceReserveBytes = 1ull << 60;
    kt::InstallPackageInstaller(reserved);
    const auto small = Install(SignedPackage(kPayload));
    ExpectRefused(small);
    EXPECT_NE(small.err.find("would leave less than 1152921504606846976 bytes free"),
              std::string::npos)
        << small.err;
}

// Root never reads for a client what the client could not read itself:
// neither the package nor the release record, nor a record that the client
// replaced with a link to one that only root may read.
TEST_F(PackageInstallerTest, ThePackageAndTheRecordAreReadWithTheClientsRights)
{
    KORVANE_REQUIRE_ROOT();
    fs::permissions(sandbox.Path(), fs::perms(0711));
    const std::string package = SignedPackage(kPayload);
    const std::string record = RecordPath(package);
    const std::string rootsRecord = sandbox / "roots.release";
    fs::copy_file(record, rootsRecord);
    fs::permissions(rootsRecord, fs::perms(0600));
    ASSERT_EQ(chown((sandbox / "volume").c_str(), kt::kNobodyUid, kt::kNobodyUid), 0);
    fs::permissions(sandbox / "volume", fs::perms(0755));
    const std::map<std::string, std::string> nobody = {
        {"KORVANE_CLIENT_UID", std::to_string(kt::kNobodyUid)}};
    const auto readable = [&]
    {
        fs::permissions(package, fs::perms(0644));
        fs::remove(record);
        fs::copy_file(rootsRecord, record);
        fs::permissions(record, fs::perms(0644));
    };
    const struct
    {
        const char* name;
        std::function<void()> spoil;
        const char* reason;
    } cases[] = {
        {"a package only root may read", [&] { fs::permissions(package, fs::perms(0600)); },
         "Permission denied"},
        {"a record only root may read", [&] { fs::permissions(record, fs::perms(0600)); },
         "Permission denied"},
        {"the client's link to a record only root may read",
         [&]
         {
             ASSERT_EQ(kt::RunAsUser(kt::kNobodyUid,
                                     [&]
                                     {
                                         return unlink(record.c_str()) == 0 &&
                                                        symlink(rootsRecord.c_str(),
                                                                record.c_str()) == 0
                                                    ? 0
                                                    : 1;
                                     }),
                       0);
         },
         "is a symbolic link"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        readable();
        c.spoil();
        const auto refused = Install(package, {}, nobody);
        ExpectRefused(refused);
        EXPECT_NE(refused.err.find(c.reason), std::string::npos) << refused.err;
    }

    readable();
    const auto installed = Install(package, {}, nobody);
    EXPECT_EQ(installed.exitStatus, 0) << installed.err;
    EXPECT_EQ(kt::ReadFile(InstallTarget() + "/opt/product/payload.txt"), "payload");
}

// One user's eight connections run eight installations at once on a small
// file system that holds the staging folder and the target: together they
// take no more than its free space above the reserve, none of them runs out
// of space, and each one refused leaves nothing of its own behind.
TEST_F(PackageInstallerTest, ConcurrentInstallationsShareOneBudgetAndKeepTheReserve)
{
    KORVANE_REQUIRE_ROOT();
    constexpr uint64_t kReserve = 16ull << 20;
    constexpr int kInstalls = 8;
    HelperConfiguration reserved;
    reserved.freeSpaceReserveBytes = kReserve;
    kt::InstallPackageInstaller(reserved);
    std::vector<std::string> packages;
    std::vector<std::string> contents;
    for (int i = 0; i < kInstalls; ++i)
    {
        const std::string folder = sandbox / ("volume-" + std::to_string(i));
        fs::create_directories(folder);
        packages.push_back(folder + "/Product.pkg");
        contents.push_back(std::string(10 << 20, static_cast<char>('a' + i)));
        kt::WriteArchive(packages.back(),
                         kt::WithManifest({{"opt/p" + std::to_string(i) + "/data", contents[i]}},
                                          "P" + std::to_string(i), "1.0"),
                         ArchiveFormat::Tar);
        kt::WriteReleaseRecord(packages.back());
    }

    const std::string failures = OnASmallFileSystem(
        sandbox.Path(), "48m",
        [&]
        {
            Checks check;
            std::atomic<bool> done{false};
            std::atomic<uint64_t> lowest{FreeBytes(InstallTarget())};
            std::thread monitor(
                [&]
                {
                    while (!done)
                    {
                        lowest = std::min<uint64_t>(lowest, FreeBytes(InstallTarget()));
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                });
            // The staging folder's lock is held while the eight start, so
            // that they all decide their copies back to back while every
            // copy is still to come, whatever the machine's speed: the
            // moment at which separate checks of free space all pass.
            const int ledger = open((HelperInstallFolder() + "/staging").c_str(),
                                    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            check(ledger >= 0 && flock(ledger, LOCK_EX) == 0, "cannot lock the staging folder");
            std::vector<kt::ProcessResult> results(kInstalls);
            std::vector<std::thread> installs;
            for (int i = 0; i < kInstalls; ++i)
                installs.emplace_back([&, i] { results[i] = Install(packages[i]); });
            std::this_thread::sleep_for(std::chrono::seconds(1));
            close(ledger);
            for (auto& install : installs)
                install.join();
            done = true;
            monitor.join();

            check(lowest >= kReserve,
                  "free space fell to " + std::to_string(lowest) + " bytes, below the reserve");
            int refused = 0;
            for (int i = 0; i < kInstalls; ++i)
            {
                const auto& result = results[i];
                const std::string name = "installation " + std::to_string(i) + ": ";
                const std::string folder = InstallTarget() + "/opt/p" + std::to_string(i);
                const std::string receipt =
                    Korvane::Packages::ReceiptPath(ReceiptsFolder(), "P" + std::to_string(i));
                check(result.err.find("No space left") == std::string::npos,
                      name + "ran out of space: " + result.err);
                if (result.exitStatus == 0)
                {
                    check(kt::ReadFile(folder + "/data") == contents[i],
                          name + "installed something else");
                    check(fs::exists(receipt), name + "has no receipt");
                    continue;
                }
                ++refused;
                check(std::count(result.err.begin(), result.err.end(), '\n') == 1 &&
                          result.err.rfind("installer: The install failed (", 0) == 0,
                      name + "not one refusal line: " + result.err);
                check(!fs::exists(folder) && !fs::exists(receipt),
                      name + "refused, yet left files or a receipt: " + result.err);
            }
            check(refused > 0, "every installation fitted: the file system is too large");
            check(StagingIsEmpty(), "a staging copy, tree or reservation was left behind");
            check(FreeBytes(InstallTarget()) >= kReserve, "the reserve is gone at the end");
            return check.Failures();
        });
    EXPECT_EQ(failures, "");
}

// What counts is what extraction writes: a package of a few kilobytes whose
// payload expands beyond the budget is refused while it is extracted, and the
// target stays as it was; the same payload, small enough, is installed.
TEST_F(PackageInstallerTest, APayloadThatExpandsBeyondTheBudgetIsRefusedWhileItIsExtracted)
{
    KORVANE_REQUIRE_ROOT();
    constexpr uint64_t kReserve = 16ull << 20;
    HelperConfiguration reserved;
    reserved.freeSpaceReserveBytes = kReserve;
    kt::InstallPackageInstaller(reserved);
    const std::string package = sandbox / "volume/Zeros.pkg";
    const auto zeros = [&](const std::string& version, size_t bytes)
    {
        fs::create_directories(sandbox / "volume");
        fs::remove(package);
        kt::WriteArchive(
            package,
            kt::WithManifest({{"opt/product/zeros", std::string(bytes, '\0')}}, "PRODUCT", version),
            ArchiveFormat::TarGzip);
        kt::WriteReleaseRecord(package);
        return package;
    };

    const std::string failures = OnASmallFileSystem(
        sandbox.Path(), "48m",
        [&]
        {
            Checks check;
            const auto fits = Install(zeros("1.0", 20 << 20));
            check(fits.exitStatus == 0, "a payload that fits was refused: " + fits.err);
            const auto target = Snapshot(InstallTarget());
            const auto receipts = Snapshot(ReceiptsFolder());

            const auto expands = Install(zeros("1.1", 64 << 20));
            check(fs::file_size(package) < (1u << 20), "the package is not small");
            check(expands.exitStatus != 0, "a payload beyond the budget was installed");
            check(std::count(expands.err.begin(), expands.err.end(), '\n') == 1,
                  "not one refusal line: " + expands.err);
            const std::string reason =
                "installer: The install failed (SKU PRODUCT, version 1.1: extracting entry "
                "\"opt/product/zeros\" would leave less than 16777216 bytes free in " +
                InstallTarget() + ")";
            check(expands.err.rfind(reason, 0) == 0, "not the refusal expected: " + expands.err);
            check(expands.err.find("No space left") == std::string::npos,
                  "ran out of space: " + expands.err);
            check(Snapshot(InstallTarget()) == target, "the target changed");
            check(Snapshot(ReceiptsFolder()) == receipts, "the receipts changed");
            check(StagingIsEmpty(), "a staging copy, tree or reservation was left behind");
            check(FreeBytes(InstallTarget()) >= kReserve, "the reserve is gone");
            return check.Failures();
        });
    EXPECT_EQ(failures, "");

    // The limit holds for what is extracted too, on any file system.
    HelperConfiguration limited;
    limited.maxPackageBytes = 4 << 20;
    kt::InstallPackageInstaller(limited);
    const auto target = Snapshot(InstallTarget());
    const auto receipts = Snapshot(ReceiptsFolder());
    const auto beyond = Install(zeros("1.0", 8 << 20));
    ExpectRefusedUnchanged(beyond, target, receipts);
    EXPECT_NE(beyond.err.find("SKU PRODUCT, version 1.0: extracting entry \"opt/product/zeros\" "
                              "would pass the limit of 4194304 bytes"),
              std::string::npos)
        << beyond.err;
}

// A name no receipt could list or no system could hold is refused before
// anything is staged, with one line naming it; a long name within every
// bound is installed and listed.
TEST_F(PackageInstallerTest, EntryNamesBeyondTheRuleAreRefusedBeforeAnythingIsWritten)
{
    ASSERT_EQ(Install(SignedPackage(kPayload)).exitStatus, 0);
    const auto target = Snapshot(InstallTarget());
    const auto receipts = Snapshot(ReceiptsFolder());
    for (const auto& refused : kt::RefusedEntryNames())
    {
        SCOPED_TRACE(refused.label);
        std::vector<ArchiveEntry> payload = {{"opt/product/payload.txt", "new"},
                                             {refused.name, "x"}};
        const auto result = Install(SignedPackage(payload, ArchiveFormat::Tar, "1.1"));
        ExpectRefusedUnchanged(result, target, receipts);
        EXPECT_EQ(result.err, "installer: The install failed (entry \"" + refused.shown +
                                  "\" cannot be installed: " + refused.fault + ")\n");
    }

    std::vector<ArchiveEntry> legal = kPayload;
    legal.push_back({kt::LongLegalEntryName(), "long"});
    const auto result = Install(SignedPackage(legal, ArchiveFormat::Tar, "1.1"));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(kt::ReadFile(InstallTarget() + "/" + kt::LongLegalEntryName()), "long");
    const auto receipt = Receipt();
    EXPECT_TRUE(std::any_of(receipt.files.begin(), receipt.files.end(),
                            [](const Korvane::Packages::ReceiptEntry& entry)
                            { return entry.path == kt::LongLegalEntryName(); }));
}

// The receipt is written last but settled first: one that would not read
// back (here a link whose text is not UTF-8) fails the installation before
// anything moves.
TEST_F(PackageInstallerTest, AReceiptThatWouldNotReadBackIsNeverWritten)
{
    ASSERT_EQ(Install(SignedPackage(kPayload)).exitStatus, 0);
    const auto target = Snapshot(InstallTarget());
    const auto receipts = Snapshot(ReceiptsFolder());
    const std::vector<ArchiveEntry> payload = {
        {"opt/product/payload.txt", "new"},
        {"opt/product/link", "caf\xe9", ArchiveEntry::Kind::Link}};
    const auto result = Install(SignedPackage(payload, ArchiveFormat::Tar, "1.1"));
    ExpectRefusedUnchanged(result, target, receipts);
    EXPECT_NE(result.err.find("SKU PRODUCT, version 1.1: its receipt would not read back"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(Receipt().version, "1.0");
}

// A killed installation can leave a tree deeper than any path reaches: the
// next installation still removes it.
TEST_F(PackageInstallerTest, AStagingLeftoverDeeperThanPathMaxIsRemoved)
{
    const std::string staging = InstallTarget() + "/.korvane-staging";
    ASSERT_EQ(mkdir(staging.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((staging + "/install-killed").c_str(), 0700), 0);
    int folder = open((staging + "/install-killed").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    size_t depth = 0;
    // More levels than a walk holding one descriptor for each may open under
    // the usual limit of 1,024, with files, links and empty folders on the
    // way.
    const std::string component(200, 'd');
    for (size_t level = 0; level < 1200; ++level)
    {
        const std::string name = level % 100 == 0 ? component : "e";
        ASSERT_EQ(mkdirat(folder, name.c_str(), 0755), 0) << level;
        const int file = openat(folder, "file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0) << level;
        close(file);
        ASSERT_EQ(symlinkat("file", folder, "link"), 0);
        ASSERT_EQ(mkdirat(folder, "empty", 0755), 0);
        const int next = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(folder);
        ASSERT_GE(next, 0) << level;
        folder = next;
        depth += name.size() + 1;
    }
    close(folder);
    ASSERT_GT(depth, static_cast<size_t>(PATH_MAX));

    const auto result = Install(SignedPackage(kPayload));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(kt::ReadFile(InstallTarget() + "/opt/product/payload.txt"), "payload");
    EXPECT_FALSE(fs::exists(staging)) << "the deep leftover is still there";
}

// A killed installation that made a folder in a folder a user owns: the
// user moves that folder away and puts one of their own, not empty, in its
// place. The next installation, of any product, leaves the user's folder
// and goes on, rather than refusing every installation from then on. In a
// folder only root may change, a step that cannot be undone still stops the
// next installation; left alone, the user's folder is brought back as it was.
TEST_F(PackageInstallerTest, WhatAUserDidInTheirOwnFolderAfterAKillDoesNotStopLaterInstallations)
{
    KORVANE_REQUIRE_ROOT();
    fs::permissions(sandbox.Path(), fs::perms(0711));
    const std::string target = InstallTarget();
    const std::string home = target + "/home/user";
    fs::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), kt::kNobodyUid, kt::kNobodyUid), 0);
    const auto other = [&](const std::string& version)
    {
        return Install(
            SignedArchive(kt::WithManifest({{"srv/other/x", "x" + version}}, "OTHER", version)));
    };
    const auto killedIn = [&](const std::string& folder)
    {
        const std::string package = SignedArchive(kt::WithManifest(
            {{folder + "/app", "", ArchiveEntry::Kind::Folder}, {folder + "/app/tool", "tool"}},
            "PRODUCT", "1.1"));
        return KilledAfterTheMove(package, "PRODUCT");
    };

    // Left alone: undone.
    ASSERT_TRUE(killedIn("home/user"));
    const auto undone = other("1.0");
    EXPECT_EQ(undone.exitStatus, 0) << undone.err;
    EXPECT_FALSE(fs::exists(home + "/app"));
    EXPECT_TRUE(StagingIsEmpty());

    // The user's own folder in the place of the one the installation made.
    ASSERT_TRUE(killedIn("home/user"));
    ASSERT_EQ(kt::RunAsUser(kt::kNobodyUid,
                            [&]
                            {
                                const std::string app = home + "/app";
                                if (rename(app.c_str(), (home + "/moved").c_str()) != 0 ||
                                    mkdir(app.c_str(), 0755) != 0)
                                    return 1;
                                kt::WriteFile(app + "/mine", "mine");
                                return 0;
                            }),
              0);
    ASSERT_EQ(kt::ReadFile(home + "/app/mine"), "mine");
    const auto next = other("1.1");
    EXPECT_EQ(next.exitStatus, 0) << next.err;
    EXPECT_EQ(kt::ReadFile(home + "/app/mine"), "mine");
    EXPECT_TRUE(StagingIsEmpty());
    const auto later = other("1.2");
    EXPECT_EQ(later.exitStatus, 0) << later.err;
    EXPECT_EQ(kt::ReadFile(target + "/srv/other/x"), "x1.2");

    // In root's own folder, the same step still stops the next installation.
    ASSERT_TRUE(killedIn("opt"));
    kt::WriteFile(target + "/opt/app/roots", "root's");
    const auto refused = other("1.3");
    EXPECT_NE(refused.exitStatus, 0);
    EXPECT_NE(refused.err.find("cannot undo what an interrupted installation changed"),
              std::string::npos)
        << refused.err;
}

// The recovery of a killed installation can itself be killed, after it put a
// file the user changed back in its place but before the tree went: the
// next recovery does not undo again what was already undone, so the file
// the user changed is still there, and not removed as the new file once
// placed there was.
TEST_F(PackageInstallerTest, ARecoveryKilledBeforeItsTreeWentUndoesNothingTwice)
{
    const std::string target = InstallTarget();
    const std::string conf = target + "/opt/p/conf";
    ASSERT_EQ(Install(SignedPackage({{"opt/p/conf", "1"}, {"opt/p/tool", "1"}}, ArchiveFormat::Tar,
                                    "1.0"))
                  .exitStatus,
              0);
    kt::WriteFile(conf, "mine");
    const auto before = Snapshot(target);
    ASSERT_TRUE(KilledAfterTheMove(
        SignedPackage({{"opt/p/conf", "2"}, {"opt/p/tool", "2"}}, ArchiveFormat::Tar, "1.1"),
        "PRODUCT"));
    ASSERT_EQ(kt::ReadFile(conf), "2");
    ASSERT_EQ(kt::ReadFile(conf + ".korvane-save"), "mine");

    // The recovery, killed once it undid the journal.
    const pid_t recovery = fork();
    if (recovery == 0)
    {
        const std::string staging = target + "/.korvane-staging";
        const int targetFd = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool undone = false;
        for (fs::directory_iterator it(staging), end; it != end; ++it)
        {
            const int tree = open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            undone = Korvane::Tools::InstallJournal::RollBack(targetFd, tree);
        }
        _exit(undone ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(recovery, &status, 0), recovery);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(kt::ReadFile(conf), "mine");
    EXPECT_FALSE(StagingIsEmpty());

    const auto next =
        Install(SignedArchive(kt::WithManifest({{"srv/other/x", "x"}}, "OTHER", "1.0")));
    EXPECT_EQ(next.exitStatus, 0) << next.err;
    EXPECT_TRUE(StagingIsEmpty());
    ASSERT_TRUE(fs::exists(conf)) << "the file the user changed was removed";
    EXPECT_EQ(kt::ReadFile(conf), "mine");
    auto after = Snapshot(target);
    for (const char* made : {"/srv", "/srv/other", "/srv/other/x"})
        after.erase(target + made);
    EXPECT_EQ(after, before);
    EXPECT_EQ(Receipt().version, "1.0");
}

// A killed installation journals a file it places before the rename that
// puts it there. Killed in between, in a folder every user may write to (a
// package that installs into /tmp), it leaves the path free, and another
// user may make a file of their own there before the next installation:
// the recovery removes only the file that the killed installation placed,
// never that user's. Left alone, what it placed is removed.
TEST_F(PackageInstallerTest, RecoveryRemovesOnlyTheFileTheKilledInstallationPlaced)
{
    KORVANE_REQUIRE_ROOT();
    fs::permissions(sandbox.Path(), fs::perms(0711));
    const std::string target = InstallTarget();
    const std::string shared = target + "/tmp";
    fs::create_directories(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string cache = shared + "/product.cache";
    const std::string package = sandbox / "cache.pkg";
    const std::string folder = shared + "/product.d";
    const std::string made = SignedPackage(
        {{"tmp/product.cache", "root's"}, {"tmp/product.d", "", ArchiveEntry::Kind::Folder}});
    fs::rename(made, package);
    fs::rename(RecordPath(made), RecordPath(package));
    const auto other = [&](const std::string& version)
    {
        return Install(
            SignedArchive(kt::WithManifest({{"srv/other/x", "x" + version}}, "OTHER", version)));
    };

    // Left alone: what the killed installation placed goes.
    ASSERT_TRUE(KilledAfterTheMove(package, "PRODUCT"));
    ASSERT_EQ(kt::ReadFile(cache), "root's");
    const auto undone = other("1.0");
    EXPECT_EQ(undone.exitStatus, 0) << undone.err;
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_FALSE(fs::exists(folder));

    // Killed before its rename and its folder: the same journal, the file
    // still in the tree, and both paths free for another user's.
    ASSERT_TRUE(KilledAfterTheMove(package, "PRODUCT"));
    std::string staged;
    for (fs::directory_iterator it(target + "/.korvane-staging"), end; it != end; ++it)
        staged = (it->path() / "tmp/product.cache").string();
    ASSERT_EQ(rename(cache.c_str(), staged.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(rmdir(folder.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(kt::RunAsUser(kt::kNobodyUid,
                            [&]
                            {
                                kt::WriteFile(cache, "another user's");
                                return mkdir(folder.c_str(), 0700);
                            }),
              0);
    const auto next = other("1.1");
    EXPECT_EQ(next.exitStatus, 0) << next.err;
    EXPECT_TRUE(StagingIsEmpty());
    ASSERT_TRUE(fs::exists(cache)) << "root removed another user's file";
    EXPECT_EQ(kt::ReadFile(cache), "another user's");
    EXPECT_TRUE(fs::is_directory(folder)) << "root removed another user's folder";
}

// A repair (the same version again) writes the very receipt that is already
// in place, so a repair killed in the middle is finished, not undone. With
// the product's folder on another file system, killed while a file was
// copied beside its place, it left that copy under its hidden name: root's
// bytes that nothing would ever remove, again at each killed repair. The
// next installation removes it with the other hidden names.
TEST_F(PackageInstallerTest, ARepairKilledWhileCopyingBesideLeavesNoHiddenCopy)
{
    KORVANE_REQUIRE_ROOT();
    const std::string target = InstallTarget();
    const std::string results = sandbox / "results";
    const std::string big(1 << 20, 'b');
    const std::string package = sandbox / "repair.pkg";
    const std::string made = SignedPackage({{"opt/p/big", big}}, ArchiveFormat::Tar, "1.0");
    fs::rename(made, package);
    fs::rename(RecordPath(made), RecordPath(package));
    const pid_t child = fork();
    if (child == 0)
    {
        Checks check;
        const std::string opt = target + "/opt";
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", target.c_str(), "tmpfs", 0, "size=4g") != 0 ||
            mkdir(opt.c_str(), 0755) != 0 ||
            mount("tmpfs", opt.c_str(), "tmpfs", 0, "size=4g") != 0)
            _exit(2);
        const auto first = Install(package);
        check(first.exitStatus == 0, "the first installation failed: " + first.err);
        check(KilledAfterTheMove(package, "PRODUCT", "1.0"), "the repair did not get as far");
        if (!check.Failures().empty())
        {
            kt::WriteFile(results, check.Failures());
            _exit(0);
        }
        // Back to where the kill fell: the copy still under its hidden name,
        // the old file still in place beside its second name.
        std::string journal;
        for (fs::directory_iterator it(target + "/.korvane-staging"), end; it != end; ++it)
            journal = kt::ReadFile((it->path() / ".korvane-staging/journal").string());
        const auto hidden = [&](const std::string& prefix)
        {
            const size_t at = journal.find(prefix);
            return at == std::string::npos ? std::string() : journal.substr(at, prefix.size() + 12);
        };
        const std::string copy = opt + "/p/" + hidden(".korvane-new-");
        const std::string old = opt + "/p/" + hidden(".korvane-old-");
        check(rename((opt + "/p/big").c_str(), copy.c_str()) == 0 &&
                  link(old.c_str(), (opt + "/p/big").c_str()) == 0,
              "cannot go back to the kill");

        const auto next =
            Install(SignedArchive(kt::WithManifest({{"srv/other/x", "x"}}, "OTHER", "1.0")));
        check(next.exitStatus == 0, "the next installation failed: " + next.err);
        check(StagingIsEmpty(), "the killed repair's tree is still there");
        check(kt::ReadFile(opt + "/p/big") == big, "the file is not the package's");
        for (fs::directory_iterator it(opt + "/p"), end; it != end; ++it)
            check(it->path().filename() == "big", "left behind: " + it->path().string());
        kt::WriteFile(results, check.Failures());
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(kt::ReadFile(results), "");
}
