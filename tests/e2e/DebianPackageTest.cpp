// The Debian packages as an administrator uses them, on this machine: built
// with CPack, installed with apt-get over a helper that a blessing installed
// before, the installed /usr/bin/updater run against nginx with nobody asked
// for approval, an upgrade, packages that would bring back an older helper
// or key set, removal and purge. It installs into the machine itself (no
// sandbox), so it runs only as root where dpkg is, skips where the machine
// already has a helper of its own, and whatever happens it purges the
// package and removes what it installed, leaving the receipts folder as it
// found it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "ServerProcess.h"
#include "basictools/KeySetSerial.h"
#include "platform/HelperBless.h"
#include "platform/HelperConfiguration.h"
#include "platform/SystemPaths.h"
#include "support/ProductCatalogWriter.h"
#include "support/Requirements.h"
#include "support/Sandbox.h"
#include "support/TestSupport.h"

namespace Korvane::Test
{
namespace
{
namespace fs = boost::filesystem;
using Arguments = std::vector<std::string>;

const char* const kDpkg = "/usr/bin/dpkg";
const char* const kDpkgDeb = "/usr/bin/dpkg-deb";
const char* const kDpkgQuery = "/usr/bin/dpkg-query";
const char* const kAptGet = "/usr/bin/apt-get";
const char* const kNginx = "/usr/sbin/nginx";
const char* const kPackage = "korvane-updater";
const char* const kSku = "E2eDebianPackage";
const char* const kBlessedClient = "/opt/Acme/bin/updater";
const char* const kDownloadFolder = "/tmp/Korvane";
// Made by the blessing below when the machine had none; only then removed.
const char* const kLocalLibexec = "/usr/local/libexec";
const std::vector<std::string> kUnitFolders = {"/etc/systemd/system", "/lib/systemd/system",
                                               "/etc/systemd/system/sockets.target.wants"};

ProcessResult Command(const Arguments& argv, int timeoutSeconds = 120)
{
    return RunProcess(argv[0], argv, {{"DEBIAN_FRONTEND", "noninteractive"}}, timeoutSeconds);
}

std::string Field(const std::string& deb, const std::string& field)
{
    auto result = Command({kDpkgDeb, "-f", deb, field});
    return result.out.substr(0, result.out.find_last_not_of('\n') + 1);
}

std::string InstalledStatus()
{
    return Command({kDpkgQuery, "-W", "-f=${Status} ${Version}", kPackage}).out;
}

std::optional<std::string> ReadIfThere(const std::string& path)
{
    if (!fs::exists(path))
        return std::nullopt;
    return ReadFile(path);
}

// The helper recorded as running, by its pid record, with the file it runs.
struct RunningHelper
{
    pid_t pid = 0;
    std::string executable;
};

RunningHelper Running()
{
    RunningHelper helper;
    const auto recorded = ReadIfThere(Platform::HelperPidPath());
    if (!recorded)
        return helper;
    helper.pid = static_cast<pid_t>(std::stol(*recorded));
    boost::system::error_code error;
    helper.executable = fs::read_symlink("/proc/" + std::to_string(helper.pid) + "/exe", error)
                            .string();
    return helper;
}

ino_t InodeOf(const std::string& path)
{
    struct stat status
    {
    };
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The project's units anywhere the service manager reads them.
std::vector<std::string> UnitsLeft()
{
    std::vector<std::string> left;
    for (const auto& folder : kUnitFolders)
        for (const char* unit : {"com.Korvane.InstallHelper.socket", "com.Korvane.InstallHelper.service"})
        {
            boost::system::error_code error;
            if (fs::symlink_status(folder + "/" + unit, error).type() != fs::file_not_found)
                left.push_back(folder + "/" + unit);
        }
    return left;
}

class DebianPackageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KORVANE_REQUIRE_ROOT();
        KORVANE_REQUIRE_PROGRAMS(kDpkg, kDpkgDeb, kDpkgQuery, kAptGet, kNginx,
                                 "/usr/bin/deb-systemd-helper");
        KORVANE_REQUIRE_DISPLAY();
        if (!InstalledStatus().empty() || fs::exists(Platform::BlessedHelperLayout().home) ||
            fs::exists(Platform::HelperPidPath()))
            GTEST_SKIP() << "the machine has a Korvane helper or package of its own, which this "
                            "case would replace; it installs and purges its own";
        ASSERT_TRUE(Platform::SandboxFolder().empty()) << "runs on the machine, not in a sandbox";
        armed_ = true;
        receiptsExisted_ = fs::exists(Platform::ReceiptsFolder());
        libexecExisted_ = fs::exists(kLocalLibexec);
        lockExisted_ = fs::exists(BlessingLock());
        serialRecord_ = ReadIfThere(SerialRecord());
        // nginx's workers read the tree as an unprivileged user.
        chmod(folder_.Path().c_str(), 0755);
    }

    // Whatever failed: no package, no helper, no payload, and the receipts
    // folder as it was.
    void TearDown() override
    {
        if (!armed_)
            return;
        nginx_.reset();
        Command({kDpkg, "--purge", kPackage});
        Platform::RemoveInstalledHelper();
        boost::system::error_code ignored;
        fs::remove_all("/opt/korvane/" + std::string(kSku), ignored);
        fs::remove(Platform::ReceiptsFolder() + "/" + kSku + ".receipt", ignored);
        if (serialRecord_)
            WriteFile(SerialRecord(), *serialRecord_);
        else
            fs::remove(SerialRecord(), ignored);
        if (!receiptsExisted_)
            fs::remove_all(Platform::ReceiptsFolder(), ignored);
        if (!lockExisted_)
            fs::remove(BlessingLock(), ignored);
        if (!libexecExisted_)
            fs::remove(kLocalLibexec, ignored);
        for (const auto& file : fs::directory_iterator(kDownloadFolder, ignored))
            if (boost::starts_with(file.path().filename().string(), kSku))
                fs::remove(file.path(), ignored);
        Command({"/usr/bin/deb-systemd-helper", "purge", "com.Korvane.InstallHelper.socket"});
    }

    static std::string BlessingLock() { return Platform::BlessedHelperLayout().home + ".lock"; }
    static std::string SerialRecord() { return Platform::ReceiptsFolder() + "/package-keys.serial"; }

    // Both packages of this build, by cpack.
    void BuildPackages()
    {
        const std::string out = folder_ / "packages";
        const auto made = Command({KORVANE_CPACK_COMMAND, "-G", "DEB", "-B", out, "--config",
                               BuildPath("CPackConfig.cmake")},
                              240);
        ASSERT_EQ(made.exitStatus, 0) << made.out << made.err;
        for (const auto& file : fs::directory_iterator(out))
        {
            const std::string name = file.path().filename().string();
            if (boost::starts_with(name, "korvane-updater_") && boost::ends_with(name, ".deb"))
                updater_ = file.path().string();
            if (boost::starts_with(name, "korvane-release-tools_") && boost::ends_with(name, ".deb"))
                tools_ = file.path().string();
        }
        ASSERT_FALSE(updater_.empty());
        ASSERT_FALSE(tools_.empty());
    }

    // The updater's package rebuilt with other values: its version, and the
    // helper version and key serial that its preinst states (and the keys
    // file, when the serial changes), as a later or earlier build makes them.
    std::string Variant(const std::string& name, const std::string& version,
                        const std::string& helperVersion, const std::string& keySerial)
    {
        const std::string tree = folder_ / ("tree-" + name);
        auto step = Command({kDpkgDeb, "-R", updater_, tree});
        EXPECT_EQ(step.exitStatus, 0) << step.err;
        const std::string control = tree + "/DEBIAN/control";
        std::string text = ReadFile(control);
        boost::replace_first(text, "Version: " + Field(updater_, "Version"), "Version: " + version);
        WriteFile(control, text);
        const std::string preinst = tree + "/DEBIAN/preinst";
        text = ReadFile(preinst);
        const std::string baked = text.substr(text.find("helper_version="));
        const std::string bakedHelper = baked.substr(0, baked.find('\n'));
        const std::string bakedSerial = text.substr(text.find("key_serial="));
        boost::replace_first(text, bakedHelper, "helper_version=" + helperVersion);
        boost::replace_first(text, bakedSerial.substr(0, bakedSerial.find('\n')),
                             "key_serial=" + keySerial);
        WriteFile(preinst, text);
        chmod(preinst.c_str(), 0755);
        const std::string keys = tree + "/usr/libexec/korvane/package-keys.pem";
        text = ReadFile(keys);
        WriteFile(keys, "Korvane-Key-Serial: " + keySerial + text.substr(text.find('\n')));
        chmod(keys.c_str(), 0644);
        const std::string deb = folder_ / (name + ".deb");
        step = Command({kDpkgDeb, "--root-owner-group", "-b", tree, deb});
        EXPECT_EQ(step.exitStatus, 0) << step.err;
        return deb;
    }

    static ProcessResult AptInstall(const std::string& deb)
    {
        return Command({kAptGet, "install", "-y", "--allow-downgrades", deb}, 240);
    }

    // The catalog exported for nginx, which serves it on a loopback port.
    std::string Publish()
    {
        ProductCatalogWriter catalog(folder_ / "catalog");
        CatalogProduct product;
        product.sku = kSku;
        product.payloadPath = "opt/korvane/" + std::string(kSku) + "/installed.txt";
        product.payloadContent = std::string(kSku) + " 1.2.3\n";
        catalog.Add(product);
        const unsigned short port = UnusedPort();
        const std::string url = "http://127.0.0.1:" + std::to_string(port);
        const std::string exported = folder_ / "export";
        const std::string server = BuildPath("tools/resources-server/resources-server");
        const auto made =
            RunProcess(server, {server, "export", catalog.Folder(), exported, "--base-url", url});
        EXPECT_EQ(made.exitStatus, 0) << made.err;
        nginx_ = std::make_unique<ChildProcess>(
            kNginx,
            Arguments{"-p", exported, "-c", "nginx.conf", "-e", "error.log", "-g", "daemon off;"});
        EXPECT_TRUE(WaitForPath(exported + "/nginx.pid", std::chrono::seconds(10)))
            << ReadFile(exported + "/error.log");
        return url;
    }

    // The installed updater run against nginx, as root: the product is
    // installed and started again with its arguments.
    void UpdateThroughTheInstalledUpdater()
    {
        const std::string url = Publish();
        const std::string argv = folder_ / "argv";
        const std::string recorder = BuildPath("tests/cli/argv_recorder");
        const auto update = RunProcess(
            "/usr/bin/updater",
            {"/usr/bin/updater", "--product-sku", kSku, "--server", url, "--", recorder, "a b"},
            {{"KORVANE_ARGV_FILE", argv}}, 120);
        EXPECT_EQ(update.exitStatus, 0) << update.out << update.err;
        EXPECT_EQ(ReadIfThere("/opt/korvane/" + std::string(kSku) + "/installed.txt"),
                  std::string(kSku) + " 1.2.3\n");
        EXPECT_EQ(ReadIfThere(argv),
                  "\"" + recorder + "\"" + std::string(1, '\0') + "\"a b\"" + std::string(1, '\0'));
    }

    bool armed_ = false;
    bool receiptsExisted_ = false;
    bool libexecExisted_ = false;
    bool lockExisted_ = false;
    std::optional<std::string> serialRecord_;
    TempDir folder_{"kd"};
    std::string updater_, tools_;
    std::unique_ptr<ChildProcess> nginx_;
};

TEST_F(DebianPackageTest, InstallsOverABlessedHelperUpdatesUpgradesAndIsRemovedWithoutATrace)
{
    BuildPackages();
    const auto tools = Command({kDpkgDeb, "-c", tools_});
    ASSERT_EQ(tools.exitStatus, 0) << tools.err;
    std::istringstream entries(tools.out);
    for (std::string line; std::getline(entries, line);)
    {
        const std::string path = line.substr(line.find("./"));
        EXPECT_TRUE(boost::starts_with(path, "./usr/bin/") ||
                    boost::starts_with(path, "./usr/share/doc/korvane-release-tools/") ||
                    path == "./" || path == "./usr/" || path == "./usr/share/" ||
                    path == "./usr/share/doc/")
            << "the release tools hold " << path;
    }
    for (const char* tool : {"korvane-release", "resources-server", "sign-package"})
        EXPECT_NE(tools.out.find("./usr/bin/" + std::string(tool)), std::string::npos) << tool;
    EXPECT_EQ(Field(tools_, "Depends").find("libsystemd"), std::string::npos)
        << Field(tools_, "Depends");
    // Computed by dpkg-shlibdeps from what the programs link.
    EXPECT_NE(Field(updater_, "Depends").find("libsystemd0"), std::string::npos)
        << Field(updater_, "Depends");

    // A helper that a blessing put into /usr/local, serving another updater.
    const std::string carried = BuildPath("libexec/korvane");
    const auto blessing = Command({carried + "/InstallHelper", "--bless", carried, kBlessedClient, "1000"});
    ASSERT_EQ(blessing.exitStatus, 0) << blessing.err;
    ASSERT_EQ(Running().executable, Platform::BlessedHelperLayout().executable);

    const auto installed = AptInstall(updater_);
    ASSERT_EQ(installed.exitStatus, 0) << installed.out << installed.err;
    EXPECT_NE(installed.out.find("Took over the helper blessed into"), std::string::npos)
        << installed.out;
    EXPECT_TRUE(boost::starts_with(InstalledStatus(), "install ok installed"));
    EXPECT_FALSE(fs::exists(Platform::BlessedHelperLayout().home)) << "two helpers";
    const Platform::HelperLayout packaged = Platform::PackagedHelperLayout();
    ASSERT_TRUE(Platform::PackagedHelperInstalled());
    Platform::HelperConfiguration configuration;
    ASSERT_TRUE(Platform::ReadHelperConfiguration(packaged.Configuration(), configuration));
    EXPECT_TRUE(configuration.Permits("/usr/bin/updater", 1000));
    EXPECT_TRUE(configuration.Permits("/usr/bin/updater", 0));
    EXPECT_TRUE(configuration.Permits(kBlessedClient, 1000)) << "the blessed client was dropped";
    EXPECT_FALSE(configuration.Permits(kBlessedClient, 1001));
    // Where no service manager runs, the package starts nothing; the helper
    // is started on demand below, by the update that root runs.
    const bool managed = fs::exists("/run/systemd/system");
    if (!managed)
    {
        EXPECT_EQ(Running().pid, 0);
    }
    // Enabled by deb-systemd-helper, with or without a running manager.
    EXPECT_EQ(fs::read_symlink("/etc/systemd/system/sockets.target.wants/"
                              "com.Korvane.InstallHelper.socket")
                  .string(),
              "/lib/systemd/system/com.Korvane.InstallHelper.socket");

    // The installed updater, as a user of the machine runs it: no sandbox,
    // no approval record, and no blessing.
    const std::string before = ReadFile(packaged.Configuration());
    UpdateThroughTheInstalledUpdater();
    EXPECT_FALSE(fs::exists(Platform::BlessedHelperLayout().home)) << "the updater blessed";
    EXPECT_EQ(ReadFile(packaged.Configuration()), before);
    const RunningHelper first = Running();
    if (!managed)
    {
        EXPECT_EQ(first.executable, packaged.executable);
    }

    // A later package replaces the helper and starts the new one.
    const ino_t oldHelper = InodeOf(packaged.executable);
    const std::string later = Variant("later", "1.0.0+1", "1.0.0", "2");
    const auto upgraded = AptInstall(later);
    ASSERT_EQ(upgraded.exitStatus, 0) << upgraded.out << upgraded.err;
    EXPECT_EQ(InstalledStatus(), "install ok installed 1.0.0+1");
    EXPECT_NE(InodeOf(packaged.executable), oldHelper) << "the helper was not replaced";
    const RunningHelper second = Running();
    if (!managed)
    {
        EXPECT_NE(second.pid, first.pid) << "the earlier helper still serves";
        EXPECT_EQ(second.executable, packaged.executable);
    }
    ASSERT_TRUE(Platform::ReadHelperConfiguration(packaged.Configuration(), configuration));
    EXPECT_TRUE(configuration.Permits(kBlessedClient, 1000)) << "lost on upgrade";
    EXPECT_EQ(ReadIfThere(SerialRecord()), "2\n");

    // Earlier packages are refused before anything is unpacked: one whose
    // key set is older, one whose helper is older, and this build's own.
    const std::string keys = ReadFile(packaged.packageKeys);
    struct Refused
    {
        std::string name, helperVersion, keySerial, why;
    };
    for (const Refused& refused : {Refused{"older-keys", "1.0.0", "1", "trusted keys of serial 2"},
                                   Refused{"older-helper", "0.9.0", "2", "helper of version 1.0.0"}})
    {
        SCOPED_TRACE(refused.name);
        const auto attempt =
            AptInstall(Variant(refused.name, "1.0.0", refused.helperVersion, refused.keySerial));
        EXPECT_NE(attempt.exitStatus, 0) << attempt.out;
        EXPECT_NE((attempt.out + attempt.err).find(refused.why), std::string::npos)
            << attempt.out << attempt.err;
        EXPECT_EQ(InstalledStatus(), "install ok installed 1.0.0+1");
        EXPECT_EQ(ReadFile(packaged.packageKeys), keys);
        EXPECT_EQ(Running().pid, second.pid);
    }
    const auto own = AptInstall(updater_);
    EXPECT_NE(own.exitStatus, 0) << own.out;
    EXPECT_EQ(InstalledStatus(), "install ok installed 1.0.0+1");

    // Removal takes every file and the running helper; purge the
    // configuration and the units' state; the receipts stay.
    const auto removed = Command({kAptGet, "remove", "-y", kPackage}, 240);
    ASSERT_EQ(removed.exitStatus, 0) << removed.out << removed.err;
    EXPECT_TRUE(boost::starts_with(InstalledStatus(), "deinstall ok config-files"));
    EXPECT_FALSE(fs::exists(packaged.executable));
    EXPECT_FALSE(fs::exists("/usr/bin/updater"));
    EXPECT_TRUE(fs::exists(packaged.Configuration()));
    boost::system::error_code gone;
    if (!managed)
    {
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(second.pid) + "/exe", gone).string(),
                  "")
            << "the helper still runs";
    }
    const auto purged = Command({kAptGet, "purge", "-y", kPackage}, 240);
    ASSERT_EQ(purged.exitStatus, 0) << purged.out << purged.err;
    EXPECT_EQ(InstalledStatus(), "");
    EXPECT_NE(Command({kDpkgQuery, "-L", kPackage}).exitStatus, 0);
    EXPECT_FALSE(fs::exists(packaged.home));
    EXPECT_EQ(UnitsLeft(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(Platform::ReceiptsFolder() + "/" + kSku + ".receipt"));
    EXPECT_EQ(ReadIfThere(SerialRecord()), "2\n");
}

// A machine that only the package set up has no /usr/local/libexec: the
// package records its key serial and the packaged helper installs, each
// making the receipts folder with the folders above it.
TEST_F(DebianPackageTest, InstallsAndUpdatesOnAMachineWithoutUsrLocalLibexec)
{
    if (libexecExisted_)
        GTEST_SKIP() << kLocalLibexec << " is on this machine already";
    BuildPackages();
    const auto installed = AptInstall(updater_);
    ASSERT_EQ(installed.exitStatus, 0) << installed.out << installed.err;
    EXPECT_TRUE(boost::starts_with(InstalledStatus(), "install ok installed"));
    ASSERT_TRUE(Platform::PackagedHelperInstalled());
    const std::string keys = Platform::PackagedHelperLayout().packageKeys;
    EXPECT_EQ(ReadIfThere(SerialRecord()), std::to_string(ReadPackageKeySerial(keys)) + "\n");
    for (const std::string& folder : {std::string(kLocalLibexec), Platform::ReceiptsFolder()})
    {
        struct stat status
        {
        };
        ASSERT_EQ(lstat(folder.c_str(), &status), 0) << folder;
        EXPECT_EQ(status.st_mode & 07777, 0755u) << folder;
        EXPECT_EQ(status.st_uid, 0u) << folder;
    }
    UpdateThroughTheInstalledUpdater();
    EXPECT_TRUE(fs::exists(Platform::ReceiptsFolder() + "/" + kSku + ".receipt"));
}

}  // namespace
}  // namespace Korvane::Test
