// The package installer as root runs it: laid out in the sandbox's helper
// home beside its configuration, run as a real process on packages made and
// signed at test time. Only a tar package that a trusted key signed is
// extracted; every refusal is one line on standard error and a non-zero exit,
// with nothing in the target and nothing in the staging folder.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <boost/filesystem.hpp>
#include <functional>

#include "platform/SystemPaths.h"
#include "tests/support/Archives.h"
#include "tests/support/PackageSignatures.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestSupport.h"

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

    // A package in its own folder, signed with the development key.
    std::string SignedPackage(const std::vector<ArchiveEntry>& entries,
                              ArchiveFormat format = ArchiveFormat::Tar) const
    {
        fs::create_directories(sandbox / "volume");
        const std::string package = sandbox / "volume/Product.pkg";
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
        return !fs::exists(staging) || fs::is_empty(staging);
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
