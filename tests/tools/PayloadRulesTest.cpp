// One table of payloads through the three programs that judge them: the
// maker's korvane-release on the payload folder, sign-package and root's
// package installer on a package of the same entries. The rules live once
// in packages/PayloadRules.h, so each payload is refused by all three with
// the same reason naming the same entry, and nothing is written: no catalog
// file, no signature, nothing in the install target. A payload within the
// rules is taken by all three and installed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/SystemPaths.h"
#include "support/Archives.h"
#include "support/EntryNames.h"
#include "support/PackageSignatures.h"
#include "support/ReleaseRecords.h"
#include "support/Requirements.h"
#include "support/Sandbox.h"
#include "support/TestSupport.h"

namespace fs = boost::filesystem;
namespace kt = Korvane::Test;
using kt::ArchiveEntry;

namespace
{
using Kind = ArchiveEntry::Kind;

// Makes the entry below root through descriptors, folders on the way
// included, so that a path longer than PATH_MAX can be made too.
bool MakeBeneath(const std::string& root, const ArchiveEntry& entry)
{
    const int current = kt::OpenParentMaking(root, entry.path);
    if (current < 0)
        return false;
    const std::string name = entry.path.substr(entry.path.rfind('/') + 1);
    bool made = false;
    switch (entry.kind)
    {
        case Kind::Folder:
            made = mkdirat(current, name.c_str(), 0755) == 0;
            break;
        case Kind::Link:
            made = symlinkat(entry.content.c_str(), current, name.c_str()) == 0;
            break;
        case Kind::Fifo:
            made = mkfifoat(current, name.c_str(), 0644) == 0;
            break;
        case Kind::CharacterDevice:
            made = mknodat(current, name.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
            break;
        default:
        {
            const int file =
                openat(current, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            made = file >= 0 && write(file, entry.content.data(), entry.content.size()) ==
                                    static_cast<ssize_t>(entry.content.size());
            if (file >= 0)
                close(file);
        }
    }
    close(current);
    return made;
}

// The entries as korvane-release packs the folder: every folder on the way
// as an entry of its own, in byte order of the paths.
std::vector<ArchiveEntry> AsPacked(const std::vector<ArchiveEntry>& payload)
{
    std::vector<ArchiveEntry> entries = payload;
    std::set<std::string> folders;
    for (const auto& entry : payload)
        for (size_t slash = entry.path.find('/'); slash != std::string::npos;
             slash = entry.path.find('/', slash + 1))
            folders.insert(entry.path.substr(0, slash));
    for (const auto& folder : folders)
        entries.push_back({folder, "", Kind::Folder});
    std::sort(entries.begin(), entries.end(),
              [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.path < b.path; });
    return entries;
}

class PayloadRulesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(Korvane::Platform::InstallTarget());
        installer_ = kt::InstallPackageInstaller();
    }

    void TearDown() override
    {
        // Paths longer than PATH_MAX go with rm, which walks by descriptor.
        kt::RunProcess("/bin/rm", {"/bin/rm", "-rf", folder_.Path() + "/payload"});
    }

    // A fresh payload folder and a package of the same entries beside it.
    void Prepare(const std::vector<ArchiveEntry>& payload)
    {
        kt::RunProcess("/bin/rm",
                       {"/bin/rm", "-rf", payload_, catalog_, package_, package_ + ".sig"});
        fs::create_directories(payload_);
        for (const auto& entry : payload)
            ASSERT_TRUE(MakeBeneath(payload_, entry)) << entry.path;
        kt::WriteArchive(package_, kt::WithManifest(AsPacked(payload), "RULES", "1.0"),
                         kt::ArchiveFormat::Tar);
    }

    kt::ProcessResult Release() const
    {
        const std::string program = kt::BuildPath("tools/korvane-release/korvane-release");
        return kt::RunProcess(program, {program, "--key", kt::DevelopmentPrivateKey(), "--catalog",
                                        catalog_, "--sku", "RULES", "--version", "1.0", payload_});
    }

    kt::ProcessResult Sign() const
    {
        const std::string program = kt::BuildPath("tools/sign-package/sign-package");
        return kt::RunProcess(program, {program, kt::DevelopmentPrivateKey(), package_});
    }

    kt::ProcessResult Install() const
    {
        // As a maker who packs by other means would, the release record of
        // whatever the package is, so that root judges its entries.
        kt::RecordOptions release;
        release.sku = "RULES";
        release.version = "1.0";
        const std::string record = kt::WriteReleaseRecord(package_, release, folder_ / "record");
        const auto result =
            kt::RunProcess(installer_, {installer_, "-target", Korvane::Platform::InstallTarget(),
                                        "-pkg", package_, "-release", record});
        fs::remove(record);
        return result;
    }

    kt::Sandbox sandbox_;
    kt::TempDir folder_{"pr"};
    std::string payload_ = folder_ / "payload";
    std::string catalog_ = folder_ / "catalog";
    std::string package_ = folder_ / "RULES.pkg";
    std::string installer_;
};

// One line on standard error, from the program, holding the reason.
void ExpectRefused(const kt::ProcessResult& result, const std::string& program,
                   const std::string& reason)
{
    SCOPED_TRACE(program);
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.rfind(program + ": ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
}
}  // namespace

TEST_F(PayloadRulesTest, EveryToolRefusesWhatTheInstallerRefusesForTheSameReason)
{
    KORVANE_REQUIRE_ROOT();  // the device node
    const struct
    {
        const char* label;
        std::vector<ArchiveEntry> payload;
        std::string reason;
    } cases[] = {
        {"the installer's staging folder",
         {{"opt/file", "x"}, {".korvane-staging/x", "x"}},
         "entry \".korvane-staging\" has a name the installer keeps for itself"},
        {"the manifest's name",
         {{"opt/file", "x"}, {"+MANIFEST", "{}"}},
         "entry \"+MANIFEST\" has a name the installer keeps for itself"},
        {"the folder of a delta's patches",
         {{"opt/file", "x"}, {"+PATCHES/1", "x"}},
         "entry \"+PATCHES\" has a name the installer keeps for itself"},
        {"a Latin-1 name",
         {{"opt/caf\xe9", "x"}},
         "entry \"opt/caf\\xe9\" cannot be installed: its name is not UTF-8"},
        {"a 5,000-byte path",
         {{kt::FiveThousandBytePath(), "x"}},
         "entry \"opt/" + std::string(76, 'a') + "..."},
        {"a link out through another link",
         {{"opt/file", "x"}, {"a", ".", Kind::Link}, {"b", "a/..", Kind::Link}},
         "entry \"b\" links outside the target"},
        {"a link climbing out through a folder's link",
         {{"opt/file", "x"}, {"opt/up", "..", Kind::Link}, {"opt/out", "up/../..", Kind::Link}},
         "entry \"opt/out\" links outside the target"},
        {"a FIFO",
         {{"opt/file", "x"}, {"opt/pipe", "", Kind::Fifo}},
         "entry \"opt/pipe\" is a FIFO"},
        {"a device node",
         {{"opt/file", "x"}, {"opt/null", "", Kind::CharacterDevice}},
         "entry \"opt/null\" is a device node"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        Prepare(c.payload);
        ExpectRefused(Release(), "korvane-release", c.reason);
        EXPECT_FALSE(fs::exists(catalog_ + "/files/RULES_1.0.pkg"));
        EXPECT_FALSE(fs::exists(catalog_ + "/soft/RULES.json"));
        ExpectRefused(Sign(), "sign-package", c.reason);
        EXPECT_FALSE(fs::exists(package_ + ".sig"));
        ExpectRefused(Install(), "installer", c.reason);
        EXPECT_TRUE(fs::is_empty(Korvane::Platform::InstallTarget())) << "something was installed";
    }
}

TEST_F(PayloadRulesTest, APayloadWithinTheRulesIsTakenByEveryTool)
{
    Prepare({{"opt/product/file", "payload"},
             {"opt/product/link", "file", Kind::Link},
             {"opt/product/up", "../product/file", Kind::Link},
             {"opt/product/+MANIFEST", "an ordinary name below the root"},
             {"opt/product/.korvane-staging", "an ordinary name below the root"}});
    const auto release = Release();
    EXPECT_EQ(release.exitStatus, 0) << release.err;
    EXPECT_TRUE(fs::exists(catalog_ + "/files/RULES_1.0.pkg"));
    const auto sign = Sign();
    EXPECT_EQ(sign.exitStatus, 0) << sign.err;
    EXPECT_TRUE(fs::exists(package_ + ".sig"));
    const auto install = Install();
    EXPECT_EQ(install.exitStatus, 0) << install.err;
    const std::string target = Korvane::Platform::InstallTarget();
    EXPECT_EQ(kt::ReadFile(target + "/opt/product/file"), "payload");
    EXPECT_EQ(kt::ReadFile(target + "/opt/product/up"), "payload");
    EXPECT_EQ(fs::read_symlink(target + "/opt/product/link").string(), "file");
}

// A SKU or version with a control character is refused wherever a tool reads
// one, shown escaped in its one line: korvane-release's options, the
// catalog entry it publishes into, and a package's manifest.
TEST_F(PayloadRulesTest, SkusAndVersionsWithControlCharactersAreRefusedWhereverTheyAreRead)
{
    Prepare({{"opt/file", "x"}});
    const std::string program = kt::BuildPath("tools/korvane-release/korvane-release");
    const auto release = [&](const std::string& sku, const std::string& version)
    {
        return kt::RunProcess(program, {program, "--key", kt::DevelopmentPrivateKey(), "--catalog",
                                        catalog_, "--sku", sku, "--version", version, payload_});
    };
    ExpectRefused(release("RULES\x1b[2J", "1.0"), "korvane-release", "SKU \"RULES\\x1b[2J\"");
    ExpectRefused(release("RULES", "1.0\n"), "korvane-release", "version \"1.0\\x0a\"");
    EXPECT_FALSE(fs::exists(catalog_));

    fs::create_directories(catalog_ + "/soft");
    kt::WriteFile(catalog_ + "/soft/RULES.json",
                  "{\"product_sku\": \"RULES\", \"version\": \"1.0\\u001b[2J\"}");
    ExpectRefused(release("RULES", "1.1"), "korvane-release",
                  "the catalog entry of RULES has version \"1.0\\x1b[2J\", which is not a version");
    EXPECT_FALSE(fs::exists(catalog_ + "/files"));

    for (const auto& [sku, version, shown] : {std::tuple<std::string, std::string, std::string>{
                                                  "RU\x07LES", "1.0", "SKU \"RU\\x07LES\""},
                                              {"RULES", "1.0\r", "version \"1.0\\r\""}})
    {
        SCOPED_TRACE(shown);
        kt::WriteArchive(package_, kt::WithManifest({{"opt/file", "x"}}, sku, version),
                         kt::ArchiveFormat::Tar);
        ExpectRefused(Sign(), "sign-package", shown);
        EXPECT_FALSE(fs::exists(package_ + ".sig"));
        ExpectRefused(Install(), "installer", shown);
    }
}
