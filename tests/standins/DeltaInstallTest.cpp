// Root applying a delta release as korvane-release makes it: the package
// installer run as a real process in the sandbox's helper home on releases
// published at test time with the development key, 1.0 installed from its
// package and 1.1 from the delta. The delta leaves the target and the
// receipt as the full package does, byte for byte. It is refused whole, with
// one line naming the SKU, the versions and the file and the target as it
// was, when a file it touches is not what the receipt recorded, when it does
// not make what its manifest says, when no trusted record vouches for it and
// when the product is at another version; its patched files take room from
// the shared budget, and a killed delta is undone as a killed full
// installation is.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "basictools/FailureTexts.h"
#include "packages/DeltaManifest.h"
#include "packages/PackageReceipt.h"
#include "packages/ReleaseRecord.h"
#include "packages/Sha256.h"
#include "platform/HelperConfiguration.h"
#include "platform/SystemPaths.h"
#include "support/Archives.h"
#include "support/OtherUser.h"
#include "support/PackageSignatures.h"
#include "support/Requirements.h"
#include "support/Sandbox.h"
#include "support/TestSupport.h"
#include "support/TreeSnapshots.h"

namespace fs = boost::filesystem;
namespace kt = Korvane::Test;
namespace kp = Korvane::Packages;
using Korvane::Platform::HelperInstallFolder;
using Korvane::Platform::InstallTarget;
using Korvane::Platform::ReceiptsFolder;
using Kind = kp::DeltaChange::Kind;

namespace
{
std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random() & 0xff);
    return bytes;
}

// The bytes with a few changed here and there, as a rebuilt binary differs.
std::string Rebuilt(std::string bytes, unsigned seed)
{
    std::mt19937 random(seed);
    for (int i = 0; i < 8; ++i)
        bytes[random() % bytes.size()] ^= 0x5a;
    return bytes;
}

std::string Sha256(const std::string& bytes)
{
    kp::Sha256 digest;
    digest.Add(bytes.data(), bytes.size());
    return digest.HexDigest();
}

// A payload folder: files with their permission bits, and links, by path.
struct Item
{
    std::string content;  // a file's bytes or a link's text
    bool link = false;
    unsigned mode = 0644;
};
using Payload = std::map<std::string, Item>;

Item Link(const std::string& text)
{
    return {text, true, 0};
}

const char* const kUninstaller = "opt/product/uninstall.sh";

// 1.0: a path of each kind that a delta handles, and a link ("up") that
// leads above its own folder.
Payload Release10()
{
    return {
        {"opt/product/bin/tool", {RandomBytes(300000, 1), false, 0755}},
        {"opt/product/lib/data.bin", {RandomBytes(200000, 2)}},
        {"opt/product/lib/unchanged.bin", {RandomBytes(50000, 3)}},
        {"opt/product/lib/mode.bin", {RandomBytes(40000, 4)}},
        {"opt/product/readme.txt", {"Product 1.0\n"}},
        {"opt/product/dropped.txt", {"only in 1.0\n"}},
        {"opt/product/dropped-link", Link("readme.txt")},
        {"opt/product/current", Link("bin/tool")},
        {"opt/product/docs", Link("lib")},
        {"opt/product/up", Link("../..")},
        {"opt/product/was-link", Link("readme.txt")},
        {"opt/product/was-file", {"a file in 1.0\n"}},
        {kUninstaller, {"#!/bin/sh\nrm -rf /opt/product\n", false, 0755}},
    };
}

// 1.1: two binaries rebuilt (patches), a file whose mode alone changed, a
// text rewritten and a file that was a link (whole files), a new file in a
// new folder, a link changed and a file made a link, a file and a link
// dropped; the rest as in 1.0.
Payload Release11()
{
    Payload payload = Release10();
    payload["opt/product/bin/tool"].content = Rebuilt(payload["opt/product/bin/tool"].content, 5);
    payload["opt/product/lib/data.bin"].content =
        Rebuilt(payload["opt/product/lib/data.bin"].content, 6);
    payload["opt/product/lib/mode.bin"].mode = 0600;
    payload["opt/product/readme.txt"].content = "Product 1.1, rewritten from its first line\n";
    payload["opt/product/share/new.txt"] = {"new in 1.1\n"};
    payload["opt/product/current"] = Link("lib/data.bin");
    payload["opt/product/was-link"] = {"a file in 1.1\n"};
    payload["opt/product/was-file"] = Link("readme.txt");
    payload.erase("opt/product/dropped.txt");
    payload.erase("opt/product/dropped-link");
    return payload;
}

std::string Program()
{
    return kt::BuildPath("tools/korvane-release/korvane-release");
}

kp::DeltaManifest ManifestOf(const std::vector<kt::ArchiveEntry>& entries)
{
    kp::DeltaManifest manifest;
    std::string error;
    EXPECT_TRUE(!entries.empty() && kp::ParseDeltaManifest(entries[0].content, manifest, error))
        << error;
    return manifest;
}

kp::DeltaChange& ChangeOf(kp::DeltaManifest& manifest, const std::string& path)
{
    for (auto& change : manifest.changes)
        if (change.path == path)
            return change;
    throw std::runtime_error("the delta does not change " + path);
}

kt::ArchiveEntry& EntryNamed(std::vector<kt::ArchiveEntry>& entries, const std::string& name)
{
    for (auto& entry : entries)
        if (entry.path == name)
            return entry;
    throw std::runtime_error("the delta has no entry " + name);
}

// The delta's entries with its manifest edited.
void EditManifest(std::vector<kt::ArchiveEntry>& entries,
                  const std::function<void(kp::DeltaManifest&)>& edit)
{
    kp::DeltaManifest manifest = ManifestOf(entries);
    edit(manifest);
    entries.at(0).content = kp::FormatDeltaManifest(manifest);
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

class DeltaInstallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(InstallTarget());
        installer = kt::InstallPackageInstaller();
    }

    // The releases' bytes this suite held are given back to the system: a
    // child forked later starts with this process's resident pages, which
    // the other suites' checks of the installer's memory would count.
    void TearDown() override { malloc_trim(0); }

    // Publishes the payload as that release of sku with korvane-release into
    // the catalog, and keeps the record as this release left it.
    void Publish(const std::string& version, const Payload& payload,
                 const std::vector<std::string>& extra = {}, const std::string& sku = "PRODUCT",
                 const std::string& key = kt::DevelopmentPrivateKey(),
                 const std::string& catalog = {}) const
    {
        const std::string folder = sandbox / ("payload-" + sku + "-" + version);
        fs::remove_all(folder);
        for (const auto& [path, item] : payload)
        {
            const std::string file = folder + "/" + path;
            fs::create_directories(fs::path(file).parent_path());
            if (item.link)
                fs::create_symlink(item.content, file);
            else
                kt::WriteFile(file, item.content);
            if (!item.link)
                chmod(file.c_str(), item.mode);
        }
        std::vector<std::string> arguments = {
            Program(), "--key", key,         "--catalog", catalog.empty() ? Catalog() : catalog,
            "--sku",   sku,     "--version", version};
        if (payload.count(kUninstaller))
            arguments.insert(arguments.end(), {"--uninstaller", kUninstaller});
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(folder);
        const auto published = kt::RunProcess(Program(), arguments);
        ASSERT_EQ(published.exitStatus, 0) << published.err;
        fs::create_directories(sandbox / "records");
        kt::WriteFile(RecordOf(version, sku),
                      kt::ReadFile((catalog.empty() ? Catalog() : catalog) + "/soft/" + sku +
                                   kp::kReleaseRecordSuffix));
    }

    std::string Catalog() const { return sandbox / "catalog"; }
    std::string PackageOf(const std::string& version, const std::string& sku = "PRODUCT") const
    {
        return Catalog() + "/files/" + sku + "_" + version + ".pkg";
    }
    std::string DeltaOf(const std::string& version, const std::string& from,
                        const std::string& sku = "PRODUCT") const
    {
        return Catalog() + "/files/" + sku + "_" + version + "_from_" + from + ".delta.pkg";
    }
    std::string RecordOf(const std::string& version, const std::string& sku = "PRODUCT") const
    {
        return sandbox / ("records/" + sku + "_" + version + kp::kReleaseRecordSuffix);
    }

    kt::ProcessResult Install(const std::string& package, const std::string& record) const
    {
        return kt::RunProcess(installer, {"installer", "-verboseR", "-target", InstallTarget(),
                                          "-pkg", package, "-release", record});
    }
    kt::ProcessResult InstallFull(const std::string& version,
                                  const std::string& sku = "PRODUCT") const
    {
        return Install(PackageOf(version, sku), RecordOf(version, sku));
    }
    kt::ProcessResult InstallDelta(const std::string& version, const std::string& from) const
    {
        return Install(DeltaOf(version, from), RecordOf(version));
    }

    // An empty target and no receipts.
    void StartAfresh() const
    {
        fs::remove_all(InstallTarget());
        fs::create_directories(InstallTarget());
        fs::remove_all(ReceiptsFolder());
    }

    std::string ReceiptText(const std::string& sku = "PRODUCT") const
    {
        return kt::ReadFile(kp::ReceiptPath(ReceiptsFolder(), sku));
    }

    // The record of 1.1 (or base) signed with key, listing the file as its
    // delta from `from`, in a file of its own.
    std::string Vouching(const std::string& delta, const std::string& from,
                         const std::string& key = kt::DevelopmentPrivateKey(),
                         const std::string& base = {}) const
    {
        kp::ReleaseRecord record;
        std::string error;
        EXPECT_TRUE(kp::ParseReleaseRecord(kt::ReadFile(base.empty() ? RecordOf("1.1") : base),
                                           record, error))
            << error;
        record.deltas = {
            {from, kt::ReleaseFileOf(fs::path(delta).filename().string(), kt::ReadFile(delta))}};
        const std::string file = sandbox / "vouching.release";
        kt::WriteFile(file, kt::SignedReleaseRecord(record, key));
        return file;
    }

    // The delta 1.1 from 1.0 read back, edited and written again.
    std::string Rewritten(const std::function<void(std::vector<kt::ArchiveEntry>&)>& edit) const
    {
        auto entries = kt::ReadArchiveEntries(DeltaOf("1.1", "1.0"));
        edit(entries);
        const std::string delta = sandbox / "rewritten.delta.pkg";
        fs::remove(delta);
        kt::WriteArchive(delta, entries, kt::ArchiveFormat::Tar);
        return delta;
    }

    // A refusal: one line on standard error holding reason, a non-zero exit,
    // and the target, the receipts and the staging folders as they were.
    void ExpectRefusedUnchanged(const kt::ProcessResult& result, const std::string& reason,
                                const std::map<std::string, std::string>& target,
                                const std::map<std::string, std::string>& receipts) const
    {
        EXPECT_NE(result.exitStatus, 0);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(result.err.rfind("installer: The install failed (", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
        EXPECT_EQ(kt::TreeSnapshot(InstallTarget()), target);
        // The lock an installation takes beside the receipts is none of them.
        auto after = kt::TreeSnapshot(ReceiptsFolder());
        auto before = receipts;
        after.erase(ReceiptsFolder() + "/.lock");
        before.erase(ReceiptsFolder() + "/.lock");
        EXPECT_EQ(after, before);
        const std::string staging = HelperInstallFolder() + "/staging";
        EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
        EXPECT_FALSE(fs::exists(InstallTarget() + "/.korvane-staging"));
    }

    // 1.0 installed from its package: the target and the receipts then.
    void InstallTheFirst(std::map<std::string, std::string>& target,
                         std::map<std::string, std::string>& receipts) const
    {
        StartAfresh();
        const auto first = InstallFull("1.0");
        ASSERT_EQ(first.exitStatus, 0) << first.err;
        target = kt::TreeSnapshot(InstallTarget());
        receipts = kt::TreeSnapshot(ReceiptsFolder());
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

    kt::Sandbox sandbox;
    std::string installer;
};
}  // namespace

// The delta turns 1.0 into what the full package of 1.1 makes of 1.0: the
// same files, links, folders and modes, and the same receipt, byte for byte;
// the files it does not change are left as they are, not written again.
TEST_F(DeltaInstallTest, ADeltaGivesTheTargetAndTheReceiptThatTheFullPackageGives)
{
    ASSERT_NO_FATAL_FAILURE(Publish("1.0", Release10()));
    ASSERT_NO_FATAL_FAILURE(Publish("1.1", Release11()));
    auto entries = kt::ReadArchiveEntries(DeltaOf("1.1", "1.0"));
    std::map<Kind, size_t> kinds;
    for (const auto& change : ManifestOf(entries).changes)
        ++kinds[change.kind];
    EXPECT_EQ(kinds, (std::map<Kind, size_t>{
                         {Kind::Patch, 3}, {Kind::File, 3}, {Kind::Link, 2}, {Kind::Remove, 2}}))
        << "the delta is not the one this test is about";
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [](const kt::ArchiveEntry& entry)
                            {
                                return entry.kind == kt::ArchiveEntry::Kind::Folder &&
                                       entry.path.rfind("opt/product/share", 0) == 0;
                            }))
        << "the delta makes no folder";

    StartAfresh();
    ASSERT_EQ(InstallFull("1.0").exitStatus, 0);
    struct stat unchanged
    {
    };
    ASSERT_EQ(lstat((InstallTarget() + "/opt/product/lib/unchanged.bin").c_str(), &unchanged), 0);
    const auto delta = InstallDelta("1.1", "1.0");
    ASSERT_EQ(delta.exitStatus, 0) << delta.err;
    EXPECT_NE(delta.out.find("installer: Installing SKU PRODUCT, version 1.1 from 1.0\n"),
              std::string::npos)
        << delta.out;
    EXPECT_EQ(delta.err, "");
    struct stat after
    {
    };
    ASSERT_EQ(lstat((InstallTarget() + "/opt/product/lib/unchanged.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, unchanged.st_ino) << "an unchanged file was written again";
    const auto byDelta = kt::TreeSnapshot(InstallTarget());
    const std::string receiptByDelta = ReceiptText();

    StartAfresh();
    ASSERT_EQ(InstallFull("1.0").exitStatus, 0);
    const auto full = InstallFull("1.1");
    ASSERT_EQ(full.exitStatus, 0) << full.err;
    EXPECT_EQ(byDelta, kt::TreeSnapshot(InstallTarget()));
    EXPECT_EQ(receiptByDelta, ReceiptText());
    EXPECT_NE(receiptByDelta.find("\"opt/product/lib/unchanged.bin\""), std::string::npos);
}

// A file the delta touches that is not what the receipt recorded (changed,
// gone, or of another kind), or a file it carries over that is gone or of
// another kind, refuses the whole delta before anything moves; the full
// package then installs over the same target, keeping a changed file beside.
TEST_F(DeltaInstallTest, AFileNotAsTheReceiptRecordedItRefusesTheDelta)
{
    ASSERT_NO_FATAL_FAILURE(Publish("1.0", Release10()));
    ASSERT_NO_FATAL_FAILURE(Publish("1.1", Release11()));
    const std::string product = InstallTarget() + "/opt/product/";
    const auto append = [&](const std::string& path)
    { return [=] { kt::WriteFile(product + path, kt::ReadFile(product + path) + "local"); }; };
    const auto remove = [&](const std::string& path)
    { return [=] { fs::remove(product + path); }; };
    const auto linkInstead = [&](const std::string& path)
    {
        return [=]
        {
            fs::rename(product + path, product + path + ".moved");
            fs::create_symlink(path.substr(path.rfind('/') + 1) + ".moved", product + path);
        };
    };
    const std::string tool = "\"opt/product/bin/tool\" is not the file version 1.0 installed: ";
    const struct
    {
        const char* name;
        std::function<void()> spoil;
        std::string reason;
    } cases[] = {
        {"a patched file changed", append("bin/tool"), tool + "its SHA-256 is "},
        {"a patched file gone", remove("bin/tool"), tool + "it is missing"},
        {"a patched file a link to its old bytes", linkInstead("bin/tool"), tool + "it is a link"},
        {"a file made whole changed", append("readme.txt"),
         "\"opt/product/readme.txt\" is not the file version 1.0 installed: its SHA-256 is "},
        {"a file dropped changed", append("dropped.txt"),
         "\"opt/product/dropped.txt\" is not the file version 1.0 installed: its SHA-256 is "},
        {"a file made a link changed", append("was-file"),
         "\"opt/product/was-file\" is not the file version 1.0 installed: its SHA-256 is "},
        {"a changed link pointed elsewhere",
         [&]
         {
             fs::remove(product + "current");
             fs::create_symlink("readme.txt", product + "current");
         },
         "\"opt/product/current\" is not the link version 1.0 installed: it links to readme.txt, "
         "not bin/tool"},
        {"a link made a file replaced by a file",
         [&]
         {
             fs::remove(product + "was-link");
             kt::WriteFile(product + "was-link", "Product 1.0\n");
         },
         "\"opt/product/was-link\" is not the link version 1.0 installed: it is not a link"},
        {"an unchanged file gone", remove("lib/unchanged.bin"),
         "\"opt/product/lib/unchanged.bin\" is not the file version 1.0 installed: it is missing"},
        {"an unchanged file a link to its bytes", linkInstead("lib/unchanged.bin"),
         "\"opt/product/lib/unchanged.bin\" is not the file version 1.0 installed: it is a link"},
        {"an unchanged link gone", remove("docs"),
         "\"opt/product/docs\" is not the link version 1.0 installed: it is missing"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> target, receipts;
        ASSERT_NO_FATAL_FAILURE(InstallTheFirst(target, receipts));
        c.spoil();
        target = kt::TreeSnapshot(InstallTarget());
        ExpectRefusedUnchanged(
            InstallDelta("1.1", "1.0"),
            "installer: The install failed (SKU PRODUCT, version 1.1 from 1.0: " + c.reason, target,
            receipts);
        const auto full = InstallFull("1.1");
        EXPECT_EQ(full.exitStatus, 0) << full.err;
        EXPECT_EQ(kt::ReadFile(product + "readme.txt"),
                  Release11()["opt/product/readme.txt"].content);
    }
    // The control: the same target untouched takes the delta.
    std::map<std::string, std::string> target, receipts;
    ASSERT_NO_FATAL_FAILURE(InstallTheFirst(target, receipts));
    const auto delta = InstallDelta("1.1", "1.0");
    EXPECT_EQ(delta.exitStatus, 0) << delta.err;
    EXPECT_EQ(kt::ReadFile(product + "bin/tool"), Release11()["opt/product/bin/tool"].content);
}

// In a folder a user owns, the product's files are in the user's hands: a
// link they put at a patched file's name, even to a file of the very bytes
// the receipt records, is not followed, and a FIFO there does not hold root.
// A faithful copy of their own is patched as the file was.
TEST_F(DeltaInstallTest, AUsersLinkOrFifoAtAPatchedFilesNameIsNeitherFollowedNorWaitedOn)
{
    KORVANE_REQUIRE_ROOT();
    fs::permissions(sandbox.Path(), fs::perms(0711));
    const std::string old = RandomBytes(100000, 7);
    ASSERT_NO_FATAL_FAILURE(Publish("1.0", {{"home/user/tool", {old, false, 0755}},
                                            {"home/user/data", {RandomBytes(1000, 8)}}}));
    ASSERT_NO_FATAL_FAILURE(Publish("1.1", {{"home/user/tool", {Rebuilt(old, 9), false, 0755}},
                                            {"home/user/data", {RandomBytes(1000, 8)}}}));
    const std::string home = InstallTarget() + "/home/user";
    const struct
    {
        const char* name;
        std::function<int()> spoil;  // as the user
        std::string reason;          // empty: installed
    } cases[] = {
        {"a link to a copy",
         [&]
         {
             kt::WriteFile(home + "/copy", old);
             return symlink("copy", (home + "/tool").c_str());
         },
         "it is a link"},
        {"a FIFO", [&] { return mkfifo((home + "/tool").c_str(), 0644); }, "it is not a file"},
        {"the control: a copy of its own",
         [&]
         {
             kt::WriteFile(home + "/tool", old);
             return 0;
         },
         ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        StartAfresh();
        fs::create_directories(home);
        ASSERT_EQ(chown(home.c_str(), kt::kNobodyUid, kt::kNobodyUid), 0);
        ASSERT_EQ(InstallFull("1.0").exitStatus, 0);
        const auto receipts = kt::TreeSnapshot(ReceiptsFolder());
        // The user's own thing in the place of root's file.
        ASSERT_EQ(kt::RunAsUser(kt::kNobodyUid,
                                [&]
                                {
                                    return rename((home + "/tool").c_str(),
                                                  (home + "/was").c_str()) != 0 ||
                                           c.spoil() != 0;
                                }),
                  0);
        const auto target = kt::TreeSnapshot(InstallTarget());
        const auto delta = InstallDelta("1.1", "1.0");
        if (c.reason.empty())
        {
            EXPECT_EQ(delta.exitStatus, 0) << delta.err;
            EXPECT_EQ(kt::ReadFile(home + "/tool"), Rebuilt(old, 9));
            continue;
        }
        ExpectRefusedUnchanged(
            delta,
            "(SKU PRODUCT, version 1.1 from 1.0: \"home/user/tool\" is not the file " +
                std::string("version 1.0 installed: ") + c.reason + ")",
            target, receipts);
    }
}

// A delta the record vouches for that does not make what its manifest says
// is refused at the first file it would get wrong, and one whose link leads
// out of the target through a link it leaves unchanged; read back and
// written again as it was, it installs.
TEST_F(DeltaInstallTest, ADeltaThatDoesNotMakeWhatItsManifestSaysIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(Publish("1.0", Release10()));
    ASSERT_NO_FATAL_FAILURE(Publish("1.1", Release11()));
    using Entries = std::vector<kt::ArchiveEntry>;
    const auto patchOf = [](Entries& entries, const std::string& path)
    {
        kp::DeltaManifest manifest = ManifestOf(entries);
        return &EntryNamed(entries, ChangeOf(manifest, path).patch);
    };
    const auto manifestEdit = [](const std::function<void(kp::DeltaManifest&)>& edit)
    { return [=](Entries& entries) { EditManifest(entries, edit); }; };
    const std::string tool = "\"opt/product/bin/tool\": ";
    const struct
    {
        const char* name;
        std::function<void(Entries&)> edit;
        std::string reason;
    } cases[] = {
        // A patch has no checksum of its own: damage that still gives the
        // file passes, as it should; this damage cannot.
        {"a patch's bytes after its header garbled",
         [&](Entries& entries)
         {
             std::string& patch = patchOf(entries, "opt/product/bin/tool")->content;
             for (size_t i = 16; i < patch.size(); ++i)
                 patch[i] ^= 0x5a;
         },
         tool + "its patch does not apply: "},
        {"a patch cut short",
         [&](Entries& entries)
         {
             std::string& patch = patchOf(entries, "opt/product/bin/tool")->content;
             patch.resize(patch.size() - 8);
         },
         tool + "its patch does not apply: "},
        {"another file's patch in a patch's place",
         [&](Entries& entries)
         {
             std::swap(patchOf(entries, "opt/product/bin/tool")->content,
                       patchOf(entries, "opt/product/lib/data.bin")->content);
         },
         tool + "its patch does not apply: "},
        {"the patched file's SHA-256 in the manifest another",
         manifestEdit([](kp::DeltaManifest& manifest)
                      { ChangeOf(manifest, "opt/product/bin/tool").sha256 = Sha256("other"); }),
         tool + "its patch does not apply: the patched file's SHA-256 is " +
             Sha256(Release11()["opt/product/bin/tool"].content) + ", not " + Sha256("other")},
        {"the patched file's size in the manifest another",
         manifestEdit([](kp::DeltaManifest& manifest)
                      { ChangeOf(manifest, "opt/product/bin/tool").size += 1; }),
         tool + "its patch does not apply: the patch's frame makes 300000 bytes, but the file has "
                "300001 bytes"},
        {"a whole file's SHA-256 in the manifest another",
         manifestEdit([](kp::DeltaManifest& manifest)
                      { ChangeOf(manifest, "opt/product/readme.txt").sha256 = Sha256("other"); }),
         "\"opt/product/readme.txt\": the delta's file has the SHA-256 " +
             Sha256(Release11()["opt/product/readme.txt"].content) + ", not " + Sha256("other") +
             " as its manifest says"},
        {"a patch of another old file",
         manifestEdit([](kp::DeltaManifest& manifest)
                      { ChangeOf(manifest, "opt/product/bin/tool").fromSha256 = Sha256("other"); }),
         tool + "the delta patches the file whose SHA-256 is " + Sha256("other") +
             ", but the receipt of version 1.0 records " +
             Sha256(Release10()["opt/product/bin/tool"].content)},
        {"a patch of a file 1.0 did not install",
         manifestEdit(
             [](kp::DeltaManifest& manifest)
             { ChangeOf(manifest, "opt/product/bin/tool").path = "opt/product/bin/tool2"; }),
         "\"opt/product/bin/tool2\": the delta patches a file that the receipt of version 1.0 "
         "does not list"},
        {"a removal of a file 1.0 did not install",
         manifestEdit(
             [](kp::DeltaManifest& manifest)
             { ChangeOf(manifest, "opt/product/dropped.txt").path = "opt/product/never.txt"; }),
         "\"opt/product/never.txt\": the delta removes what the receipt of version 1.0 does not "
         "list"},
        {"a new link out of the target through an unchanged link",
         [&](Entries& entries)
         {
             entries.push_back({"opt/product/out", "up/..", kt::ArchiveEntry::Kind::Link});
             EditManifest(entries,
                          [](kp::DeltaManifest& manifest)
                          {
                              kp::DeltaChange out;
                              out.path = "opt/product/out";
                              out.kind = Kind::Link;
                              out.link = "up/..";
                              manifest.changes.push_back(out);
                          });
         },
         "entry \"opt/product/out\" links outside the target"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> target, receipts;
        ASSERT_NO_FATAL_FAILURE(InstallTheFirst(target, receipts));
        const std::string delta = Rewritten(c.edit);
        ExpectRefusedUnchanged(Install(delta, Vouching(delta, "1.0")),
                               "(SKU PRODUCT, version 1.1 from 1.0: " + c.reason, target, receipts);
    }
    std::map<std::string, std::string> target, receipts;
    ASSERT_NO_FATAL_FAILURE(InstallTheFirst(target, receipts));
    const std::string control = Rewritten([](Entries&) {});
    const auto installed = Install(control, Vouching(control, "1.0"));
    EXPECT_EQ(installed.exitStatus, 0) << installed.err;
    EXPECT_EQ(kt::ReadFile(InstallTarget() + "/opt/product/bin/tool"),
              Release11()["opt/product/bin/tool"].content);
}

// Root installs a delta only as the file a record signed by a trusted key
// lists, by its size and SHA-256: not a delta listed by another maker's
// record, not another maker's delta, not one a byte changed, not with a
// record that lists no delta.
TEST_F(DeltaInstallTest, ADeltaNoTrustedRecordVouchesForIsRefused)
{
    // Another maker releases the same versions in a catalog of its own,
    // with 1.1's tool built otherwise; then the genuine releases.
    const std::string otherKey = kt::MakeSigningKey(sandbox.Path(), "other");
    const std::string otherCatalog = sandbox / "other-catalog";
    Payload forged = Release11();
    forged["opt/product/bin/tool"].content = Rebuilt(forged["opt/product/bin/tool"].content, 10);
    ASSERT_NO_FATAL_FAILURE(Publish("1.0", Release10(), {}, "PRODUCT", otherKey, otherCatalog));
    ASSERT_NO_FATAL_FAILURE(Publish("1.1", forged, {}, "PRODUCT", otherKey, otherCatalog));
    const std::string otherRecord = sandbox / "other.release";
    kt::WriteFile(otherRecord, kt::ReadFile(RecordOf("1.1")));
    ASSERT_NO_FATAL_FAILURE(Publish("1.0", Release10()));
    ASSERT_NO_FATAL_FAILURE(Publish("1.1", Release11()));
    const std::string otherDelta = otherCatalog + "/files/PRODUCT_1.1_from_1.0.delta.pkg";
    const std::string changed = sandbox / "changed.delta.pkg";
    std::string bytes = kt::ReadFile(DeltaOf("1.1", "1.0"));
    bytes[bytes.size() / 2] ^= 0x01;
    kt::WriteFile(changed, bytes);
    const struct
    {
        const char* name;
        std::string delta;
        std::string record;
        std::string reason;
    } cases[] = {
        {"the genuine delta listed by a record of another key", DeltaOf("1.1", "1.0"),
         Vouching(DeltaOf("1.1", "1.0"), "1.0", otherKey), "is not signed by a trusted key"},
        {"another maker's delta with its own record", otherDelta, otherRecord,
         "is not signed by a trusted key"},
        // By its size or, where that happens to be the genuine delta's, its digest.
        {"another maker's delta with the genuine record", otherDelta, RecordOf("1.1"),
         "(SKU PRODUCT, version 1.1: the package"},
        {"a byte of the delta changed", changed, RecordOf("1.1"),
         "(SKU PRODUCT, version 1.1: the package's SHA-256 is " + Sha256(kt::ReadFile(changed)) +
             " (" + std::to_string(fs::file_size(changed)) + " bytes), not " +
             Sha256(kt::ReadFile(DeltaOf("1.1", "1.0"))) +
             " as its release record says of its delta from 1.0)"},
        {"with the record of 1.0, which lists no delta", DeltaOf("1.1", "1.0"), RecordOf("1.0"),
         "SKU PRODUCT, version 1.0: the package " + DeltaOf("1.1", "1.0") + " is " +
             std::to_string(fs::file_size(DeltaOf("1.1", "1.0"))) + " bytes, not the " +
             std::to_string(fs::file_size(PackageOf("1.0"))) + " bytes of its release record)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> target, receipts;
        ASSERT_NO_FATAL_FAILURE(InstallTheFirst(target, receipts));
        ExpectRefusedUnchanged(Install(c.delta, c.record), c.reason, target, receipts);
    }
    std::map<std::string, std::string> target, receipts;
    ASSERT_NO_FATAL_FAILURE(InstallTheFirst(target, receipts));
    const auto genuine = InstallDelta("1.1", "1.0");
    EXPECT_EQ(genuine.exitStatus, 0) << genuine.err;
}

// A delta applies to the one version it was made from, as the receipt says
// it is installed: not to another, not to nothing, not again once applied,
// not when its record lists it from another version, nor as the delta of
// another product or release.
TEST_F(DeltaInstallTest, ADeltaForAnotherInstalledVersionIsRefused)
{
    Payload release09 = Release10();
    release09["opt/product/bin/tool"].content =
        Rebuilt(release09["opt/product/bin/tool"].content, 11);
    ASSERT_NO_FATAL_FAILURE(Publish("0.9", release09));
    ASSERT_NO_FATAL_FAILURE(Publish("1.0", Release10()));
    ASSERT_NO_FATAL_FAILURE(Publish("1.1", Release11()));
    ASSERT_NO_FATAL_FAILURE(Publish("1.0", {{"opt/other/x", {"x 1.0"}}}, {}, "OTHER"));
    ASSERT_NO_FATAL_FAILURE(Publish("1.1", {{"opt/other/x", {"x 1.1"}}}, {}, "OTHER"));
    const std::string recordFor = " the release record is for SKU PRODUCT, version 1.1, not for ";
    const struct
    {
        const char* name;
        const char* installed;  // nothing when empty
        std::string delta;
        std::function<std::string()> record;
        std::string reason;
    } cases[] = {
        {"0.9 installed, the delta from 1.0", "0.9", DeltaOf("1.1", "1.0"),
         [&] { return RecordOf("1.1"); },
         "(SKU PRODUCT, version 1.1 from 1.0: the installed version is 0.9)"},
        {"1.0 installed, the delta from 0.9", "1.0", DeltaOf("1.1", "0.9"),
         [&] { return RecordOf("1.1"); },
         "(SKU PRODUCT, version 1.1 from 0.9: the installed version is 1.0)"},
        {"nothing installed", "", DeltaOf("1.1", "1.0"), [&] { return RecordOf("1.1"); },
         "(SKU PRODUCT, version 1.1 from 1.0: the product is not installed)"},
        {"the delta replayed over its own result", "1.1", DeltaOf("1.1", "1.0"),
         [&] { return RecordOf("1.1"); },
         "(SKU PRODUCT, version 1.1 from 1.0: the installed version is 1.1)"},
        {"the delta from 0.9 listed as from 1.0", "1.0", DeltaOf("1.1", "0.9"),
         [&] { return Vouching(DeltaOf("1.1", "0.9"), "1.0"); },
         "(SKU PRODUCT, version 1.1 from 1.0: the delta applies to version 0.9)"},
        {"the delta of 1.0 in the record of 1.1", "0.9", DeltaOf("1.0", "0.9"),
         [&] { return Vouching(DeltaOf("1.0", "0.9"), "0.9"); },
         "(SKU PRODUCT, version 1.0 from 0.9:" + recordFor + "product PRODUCT, version 1.0)"},
        {"another product's delta in the record", "1.0", DeltaOf("1.1", "1.0", "OTHER"),
         [&] { return Vouching(DeltaOf("1.1", "1.0", "OTHER"), "1.0"); },
         "(SKU OTHER, version 1.1 from 1.0:" + recordFor + "product OTHER, version 1.1)"},
    };
    const auto installing = [&](const std::string& version)
    {
        StartAfresh();
        for (const char* step : {"0.9", "1.0", "1.1"})
        {
            if (version.empty() || std::string(step) > version)
                break;
            const auto result = InstallFull(step);
            ASSERT_EQ(result.exitStatus, 0) << result.err;
        }
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(installing(c.installed));
        const auto target = kt::TreeSnapshot(InstallTarget());
        const auto receipts = kt::TreeSnapshot(ReceiptsFolder());
        ExpectRefusedUnchanged(Install(c.delta, c.record()), c.reason, target, receipts);
    }
    // The controls: each delta over the version it was made from.
    for (const char* from : {"0.9", "1.0"})
    {
        SCOPED_TRACE(std::string("the control from ") + from);
        ASSERT_NO_FATAL_FAILURE(installing(from));
        const auto delta = InstallDelta("1.1", from);
        EXPECT_EQ(delta.exitStatus, 0) << delta.err;
        EXPECT_NE(ReceiptText().find("\"version\": \"1.1\""), std::string::npos);
    }
}

// What a patch makes is taken from the budget that bounds every installer,
// as what extraction writes is: a delta whose patched file passes the limit
// is refused while it is patched, the target as it was; within the limit it
// installs where the full package, which takes its copy and every file, is
// refused.
TEST_F(DeltaInstallTest, PatchedFilesTakeRoomFromTheBudgetAsExtractedOnesDo)
{
    constexpr uint64_t kLarge = 2 << 20;
    const std::string old = RandomBytes(kLarge, 12);
    ASSERT_NO_FATAL_FAILURE(Publish("1.0", {{"opt/product/large.bin", {old}}}));
    ASSERT_NO_FATAL_FAILURE(Publish("1.1", {{"opt/product/large.bin", {Rebuilt(old, 13)}}}));
    ASSERT_LT(fs::file_size(DeltaOf("1.1", "1.0")), 1u << 20);
    const auto limitedTo = [&](uint64_t bytes)
    {
        Korvane::Platform::HelperConfiguration configuration;
        configuration.maxPackageBytes = bytes;
        installer = kt::InstallPackageInstaller(configuration);
    };
    std::map<std::string, std::string> target, receipts;
    ASSERT_NO_FATAL_FAILURE(InstallTheFirst(target, receipts));
    limitedTo(kLarge / 2);
    ExpectRefusedUnchanged(InstallDelta("1.1", "1.0"),
                           "(SKU PRODUCT, version 1.1 from 1.0: extracting entry "
                           "\"opt/product/large.bin\" would pass the limit of " +
                               std::to_string(kLarge / 2) + " bytes",
                           target, receipts);
    limitedTo(kLarge * 3 / 2);
    ExpectRefusedUnchanged(InstallFull("1.1"), "(SKU PRODUCT, version 1.1: extracting entry",
                           target, receipts);
    const auto delta = InstallDelta("1.1", "1.0");
    EXPECT_EQ(delta.exitStatus, 0) << delta.err;
    EXPECT_EQ(kt::ReadFile(InstallTarget() + "/opt/product/large.bin"), Rebuilt(old, 13));
}

// Killed while it patches, a delta has changed nothing; killed in the middle
// of the move, the next installation (of another product) undoes what it
// changed, as it undoes a killed full installation. Either way the delta
// then installs.
TEST_F(DeltaInstallTest, AKilledDeltaIsUndoneByTheNextInstallation)
{
    Payload first, second;
    for (int i = 0; i < 400; ++i)
    {
        char name[32];
        std::snprintf(name, sizeof name, "opt/product/f-%03d", i);
        first[name] = {RandomBytes(16384, 100 + static_cast<unsigned>(i))};
        second[name] = {Rebuilt(first[name].content, static_cast<unsigned>(i))};
    }
    ASSERT_NO_FATAL_FAILURE(Publish("1.0", first));
    ASSERT_NO_FATAL_FAILURE(Publish("1.1", second, {"--max-delta-share", "1"}));
    ASSERT_NO_FATAL_FAILURE(Publish("1.0", {{"opt/other/x", {"x"}}}, {}, "OTHER"));
    const struct
    {
        const char* name;
        std::function<bool(const fs::path&)> ready;
        bool moving;
    } cases[] = {
        {"while it patches",
         [](const fs::path& tree) { return fs::exists(tree / "opt/product/f-020"); }, false},
        {"while it moves",
         [](const fs::path& tree)
         {
             const auto journal = tree / ".korvane-staging/journal";
             return fs::exists(journal) && StepsIn(kt::ReadFile(journal.string()), 'B') > 20;
         },
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> before, receipts;
        ASSERT_NO_FATAL_FAILURE(InstallTheFirst(before, receipts));
        const std::string receipt = ReceiptText();
        kt::ChildProcess child(installer, {"-verboseR", "-target", InstallTarget(), "-pkg",
                                           DeltaOf("1.1", "1.0"), "-release", RecordOf("1.1")});
        ASSERT_TRUE(StopWhenATreeHolds(child, c.ready))
            << "the installer finished before it could be stopped";
        auto halfway = kt::TreeSnapshot(InstallTarget());
        const std::string staging = InstallTarget() + "/.korvane-staging";
        for (auto it = halfway.begin(); it != halfway.end();)
            it = it->first.rfind(staging, 0) == 0 ? halfway.erase(it) : std::next(it);
        EXPECT_EQ(halfway != before, c.moving);
        kill(child.Pid(), SIGKILL);
        child.Stop();

        const auto other = InstallFull("1.0", "OTHER");
        EXPECT_EQ(other.exitStatus, 0) << other.err;
        EXPECT_FALSE(fs::exists(staging)) << "the killed delta's tree is still there";
        auto after = kt::TreeSnapshot(InstallTarget());
        for (const char* made : {"/opt/other", "/opt/other/x"})
            after.erase(InstallTarget() + made);
        EXPECT_EQ(after, before);
        EXPECT_EQ(ReceiptText(), receipt);
        const auto again = InstallDelta("1.1", "1.0");
        EXPECT_EQ(again.exitStatus, 0) << again.err;
        EXPECT_EQ(kt::ReadFile(InstallTarget() + "/opt/product/f-399"),
                  second["opt/product/f-399"].content);
    }
}
