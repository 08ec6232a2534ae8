// The package installer as root runs it: laid out in the sandbox's helper
// home beside its configuration, run as a real process on packages made and
// signed at test time. Only a tar package that a trusted key signed, with a
// manifest first, is installed, never below the version its receipt records,
// and all or nothing; every refusal is one line on standard error and a
// non-zero exit, with the target, the receipts and the staging folders as
// they were.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <boost/filesystem.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "packages/PackageReceipt.h"
#include "platform/HelperConfiguration.h"
#include "platform/SystemPaths.h"
#include "support/Archives.h"
#include "support/OtherUser.h"
#include "support/PackageSignatures.h"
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

class PackageInstallerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(InstallTarget());
        installer = kt::InstallPackageInstaller();
    }

    // A package of the payload in its own folder, its manifest first,
    // signed with the development key.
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
        kt::SignFile(package);
        return package;
    }

    kt::ProcessResult Install(const std::string& package) const
    {
        return kt::RunProcess(
            installer, {"installer", "-verboseR", "-target", InstallTarget(), "-pkg", package});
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

TEST_F(PackageInstallerTest, PackagesWithoutAValidSignatureAreRefused)
{
    const std::string otherKey = kt::MakeSigningKey(sandbox.Path(), "other");
    struct Case
    {
        std::string name;
        std::function<void(const std::string& package)> spoil;
    };
    const std::string sig = ".sig";
    const Case cases[] = {
        {"no signature file", [&](const std::string& p) { fs::remove(p + sig); }},
        {"zero-length signature", [&](const std::string& p) { kt::WriteFile(p + sig, ""); }},
        {"short signature",
         [&](const std::string& p) { kt::WriteFile(p + sig, kt::ReadFile(p + sig).substr(1)); }},
        {"long signature",
         [&](const std::string& p) { kt::WriteFile(p + sig, kt::ReadFile(p + sig) + "x"); }},
        {"signature of other bytes",
         [&](const std::string& p) { kt::WriteFile(p + sig, kt::SignatureOf("other bytes")); }},
        {"signed by another key", [&](const std::string& p) { kt::SignFile(p, otherKey); }},
        {"package changed by one byte",
         [&](const std::string& p)
         {
             std::string bytes = kt::ReadFile(p);
             bytes[bytes.size() / 2] ^= 0x01;
             kt::WriteFile(p, bytes);
         }},
        {"signature is a link",
         [&](const std::string& p)
         {
             fs::rename(p + sig, sandbox / "real.sig");
             fs::create_symlink(sandbox / "real.sig", p + sig);
         }},
        {"package is a link",
         [&](const std::string& p)
         {
             fs::rename(p, sandbox / "real.pkg");
             fs::create_symlink(sandbox / "real.pkg", p);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(sandbox / "volume");
        const std::string package = SignedPackage(kPayload);
        c.spoil(package);
        ExpectRefused(Install(package));
    }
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
    kt::SignFile(image);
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

    kt::WriteFile(InstallTarget() + "/opt/product/payload.txt", "damaged");
    const auto repair = Install(SignedPackage(newer, ArchiveFormat::Tar, "1.1.0"));
    EXPECT_EQ(repair.exitStatus, 0) << repair.err;
    EXPECT_EQ(Snapshot(InstallTarget()), target);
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
        {"a second manifest", {{"+MANIFEST", "{}"}}, "second +MANIFEST"},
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

    kt::ChildProcess child(installer, {"-verboseR", "-target", InstallTarget(), "-pkg", package});
    // Stopped once a few parts are staged: halfway, whatever the machine's speed.
    bool stopped = false;
    const std::string staging = InstallTarget() + "/.korvane-staging";
    for (int polls = 0; polls < 20000 && !stopped && child.Running(); ++polls)
    {
        boost::system::error_code error;
        for (fs::directory_iterator it(staging, error), end; !error && it != end; ++it)
        {
            if (fs::exists(it->path() / "opt/product/part-3", error))
            {
                kill(child.Pid(), SIGSTOP);
                stopped = true;
                break;
            }
        }
        if (!stopped)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_TRUE(stopped) << "the installer finished before it could be stopped";
    auto halfway = Snapshot(InstallTarget());
    for (auto it = halfway.begin(); it != halfway.end();)
        it = it->first.compare(0, staging.size(), staging) == 0 ? halfway.erase(it) : std::next(it);
    EXPECT_EQ(halfway, before);
    kill(child.Pid(), SIGKILL);
    child.Stop();
    EXPECT_EQ(Receipt().version, "1.0");

    const auto next = Install(SignedPackage(kPayload, ArchiveFormat::Tar, "1.0"));
    EXPECT_EQ(next.exitStatus, 0) << next.err;
    EXPECT_FALSE(fs::exists(staging)) << "the killed installation's tree is still there";
    EXPECT_EQ(Snapshot(InstallTarget()), before);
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
    kt::WriteFile(package + ".sig", std::string(64, 's'));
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

// Root never reads for a client what the client could not read itself.
TEST_F(PackageInstallerTest, ThePackageIsReadWithTheClientsRights)
{
    KORVANE_REQUIRE_ROOT();
    fs::permissions(sandbox.Path(), fs::perms(0711));
    const std::string package = SignedPackage(kPayload);
    fs::permissions(sandbox / "volume", fs::perms(0755));
    fs::permissions(package, fs::perms(0600));
    fs::permissions(package + ".sig", fs::perms(0644));
    const std::map<std::string, std::string> nobody = {
        {"KORVANE_CLIENT_UID", std::to_string(kt::kNobodyUid)}};
    const std::vector<std::string> arguments = {"installer",     "-verboseR", "-target",
                                                InstallTarget(), "-pkg",      package};
    const auto refused = kt::RunProcess(installer, arguments, nobody);
    ExpectRefused(refused);
    EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;

    fs::permissions(package, fs::perms(0644));
    const auto installed = kt::RunProcess(installer, arguments, nobody);
    EXPECT_EQ(installed.exitStatus, 0) << installed.err;
    EXPECT_EQ(kt::ReadFile(InstallTarget() + "/opt/product/payload.txt"), "payload");
}
