// korvane-release's deltas as a maker meets them: beside each new release,
// a signed delta from each of the last releases whose packages the catalog
// keeps, listed in the record and the entry, which turns the old release's
// files into the new one's; none from an old package that is not the one
// the maker released, none larger than its share of the image, each left
// out with its line; refresh and record keep them, and the export publishes
// them as files and refuses them when they are not what the record says.
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "ToolsTestSupport.h"
#include "packages/DeltaManifest.h"
#include "packages/FilePatch.h"
#include "packages/Sha256.h"
#include "support/OtherUser.h"
#include "support/PackageSignatures.h"
#include "support/TestSupport.h"

namespace Korvane::Test
{
namespace
{
namespace fs = boost::filesystem;
using boost::property_tree::ptree;
using Kind = Packages::DeltaChange::Kind;

// The standard fixes the sequence of mt19937_64, so one size and seed give the same bytes in every
// run, and another seed gives others. Random bytes hardly compress, which keeps the sizes of
// packages and deltas close to the bytes that went into them.
std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(random() & 0xff);
    return bytes;
}

// Digests bytes already in memory, in the hexadecimal form the manifest and the record use, so the
// results can be compared as strings.
std::string Sha256(const std::string& bytes)
{
    Packages::Sha256 digest;
    digest.Add(bytes.data(), bytes.size());
    return digest.HexDigest();
}

// What a package installs: files with their installed permissions and
// bytes, links with their text, folders.
struct Item
{
    // One of the AE_IF* file types of libarchive. For a link the content is its target and the
    // permissions stay 0, so two links are equal when they point to the same place.
    unsigned type = 0;
    unsigned permissions = 0;
    std::string content;

    bool operator==(const Item& other) const
    {
        return type == other.type && permissions == other.permissions && content == other.content;
    }
};
using Installed = std::map<std::string, Item>;

// Archives may write a folder as "opt/Acme/" and a manifest as "opt/Acme". Without the trailing
// slashes both find the same key in the maps below. A path of slashes alone becomes empty.
std::string Normal(std::string path)
{
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

// Reads what a full install of the package would leave, as the start and the expected end of
// ApplyDelta.
Installed InstalledBy(const std::string& package)
{
    Installed installed;
    const auto entries = ReadArchive(package);
    // The first entry is not one of the installed files, so the loop starts at 1. It also makes an
    // empty archive an empty install.
    for (size_t i = 1; i < entries.size(); ++i)
    {
        const auto& entry = entries[i];
        // The mask drops write permission for group and others and any set-user-ID bit: 0664
        // becomes 0644 and 0775 becomes 0755. ApplyDelta masks in the same way, or equal files
        // would compare as different.
        installed[Normal(entry.path)] = {
            entry.type, entry.type == AE_IFLNK ? 0u : entry.permissions & 0755, entry.content};
    }
    return installed;
}

// The delta applied to what the old release installed, as root will apply
// it: each old file checked by its digest before it is patched, each new
// file by its digest; the reason when it does not apply.
std::string ApplyDelta(Installed& target, const std::string& delta)
{
    // Changes target in place and returns an empty string on success. After a failure the changes
    // already made stay in target, so a caller must not go on to use it as either release.
    const auto entries = ReadArchive(delta);
    if (entries.empty())
        return "no entries";
    Packages::DeltaManifest manifest;
    std::string error;
    if (!Packages::ParseDeltaManifest(entries[0].content, manifest, error))
        return error;
    // Everything after the manifest, by name: a whole file is found under the path it installs to,
    // a patch under the name its change gives.
    std::map<std::string, ReadBackEntry> byName;
    for (size_t i = 1; i < entries.size(); ++i)
        byName[Normal(entries[i].path)] = entries[i];
    // New folders come from the archive entries, as the manifest has no kind for them. A folder
    // the old release already has is left alone, with its mode.
    for (const auto& [name, entry] : byName)
        if (entry.type == AE_IFDIR && target.count(name) == 0)
            target[name] = {AE_IFDIR, entry.permissions & 0755, ""};
    for (const auto& change : manifest.changes)
    {
        switch (change.kind)
        {
            case Kind::Remove:
                // Erasing a path that is not there does nothing, so a removal cannot fail here.
                target.erase(change.path);
                break;
            case Kind::Link:
                target[change.path] = {AE_IFLNK, 0, change.link};
                break;
            case Kind::File:
            {
                // A change whose file is missing from the archive makes at() throw, which fails
                // the test instead of returning a reason.
                const auto& entry = byName.at(change.path);
                if (Sha256(entry.content) != change.sha256)
                    return "the whole file " + change.path + " is not the new file";
                target[change.path] = {AE_IFREG, entry.permissions & 0755, entry.content};
                break;
            }
            case Kind::Patch:
            {
                // This is a reference into target, and the applier below reads its bytes through a
                // plain pointer. The item must therefore stay as it is until the patch is
                // finished; the assignment at the end of this case is the first thing to overwrite
                // it.
                const Item& old = target.at(change.path);
                if (Sha256(old.content) != change.fromSha256)
                    return "the old file " + change.path + " is not the one the patch is for";
                const auto& patch = byName.at(change.patch);
                // The applier writes to a descriptor, so the new file goes to an anonymous one in
                // memory, which vanishes when it is closed.
                const int out = memfd_create("patched", MFD_CLOEXEC);
                Packages::PatchApplier applier(
                    reinterpret_cast<const unsigned char*>(old.content.data()), old.content.size(),
                    out, {change.size, change.sha256});
                // Finish runs after a successful Feed and not otherwise.
                const bool applied =
                    applier.Feed(patch.content.data(), patch.content.size()) && applier.Finish();
                std::string bytes(change.size, '\0');
                // pread takes its own offset, so it reads from the start wherever the writing left
                // the descriptor. A result shorter than the manifest's size gives a short count
                // and so a failure, not a string padded with zeros.
                const bool read = pread(out, bytes.data(), bytes.size(), 0) ==
                                  static_cast<ssize_t>(bytes.size());
                // Closed before the result is looked at, so that both ways out release it.
                close(out);
                if (!applied || !read)
                    return "the patch of " + change.path + ": " + applier.Error();
                // The new permissions travel on the patch's archive entry. That is how a file
                // whose mode alone changed can be sent as a patch.
                target[change.path] = {AE_IFREG, patch.permissions & 0755, bytes};
                break;
            }
        }
    }
    return {};
}

// Files and links alike, and the set of folders: a full install keeps the
// modes of the folders that were there.
void ExpectSameInstall(const Installed& made, const Installed& expected)
{
    // Gives every folder the same mode and no content, so that folders are compared by path while
    // files and links are compared in full.
    const auto filesOf = [](const Installed& installed)
    {
        Installed kept;
        for (const auto& [path, item] : installed)
            kept[path] = item.type == AE_IFDIR ? Item{AE_IFDIR, 0, ""} : item;
        return kept;
    };
    const Installed a = filesOf(made), b = filesOf(expected);
    // The loop below walks the expected items and would not notice one too many, such as a dropped
    // file that was not removed. The count does.
    EXPECT_EQ(a.size(), b.size());
    for (const auto& [path, item] : b)
    {
        const auto found = a.find(path);
        // The assertion leaves this helper, not the test that called it, and it must come before
        // found is dereferenced.
        ASSERT_NE(found, a.end()) << path << " is missing";
        EXPECT_TRUE(found->second == item) << path << " differs";
    }
}

// Keeps a 4 MiB file in the payload whose changes are small and known, so that a delta is worth
// making. Tests call ChangePayload between releases to get a new build.
class ReleaseDeltaTest : public KorvaneReleaseTest
{
protected:
    void SetUp() override
    {
        KorvaneReleaseTest::SetUp();
        big_ = RandomBytes(4 << 20, 1);
        WriteFile(payload_ + "/opt/Acme/lib/big.bin", big_);
    }

    // A new build: a few KiB of the large file changed, one file more in a
    // new folder, one file dropped, a link pointing elsewhere, a mode changed.
    void ChangePayload(unsigned seed)
    {
        // The replacement has the length of what it replaces, so the file stays at 4 MiB. Every
        // call hits the same 16 KiB, a third of the way in: builds several releases apart still
        // differ there by one block, and a repeated seed leaves the file as it was.
        big_.replace(big_.size() / 3, 16384, RandomBytes(16384, seed));
        WriteFile(payload_ + "/opt/Acme/lib/big.bin", big_);
        fs::create_directories(payload_ + "/opt/Acme/share");
        WriteFile(payload_ + "/opt/Acme/share/notes-" + std::to_string(seed) + ".txt", "new");
        // Removing a file that is already gone is no error, so later calls pass here too.
        fs::remove(payload_ + "/opt/Acme/lib/data.bin");
        // create_symlink fails when the name exists, so the old link goes first. Removing it does
        // not touch the file it points to.
        fs::remove(payload_ + "/opt/Acme/acme-latest");
        fs::create_symlink("uninstall.sh", payload_ + "/opt/Acme/acme-latest");
        // An odd seed gives 0644 and an even one 0755, so the mode changes between two builds when
        // one seed is odd and the other even.
        chmod((payload_ + "/opt/Acme/uninstall.sh").c_str(), seed % 2 ? 0644 : 0755);
    }

    std::string Files(const std::string& name) const { return catalog_ + "/files/" + name; }

    // The entry's deltas as (from_version, permalink).
    std::vector<std::pair<std::string, std::string>> EntryDeltas() const
    {
        std::vector<std::pair<std::string, std::string>> deltas;
        const ptree entry = CatalogEntry();
        // An entry without the member gives an empty list, while a delta that lacks either value
        // makes get throw and fails the test.
        if (const auto list = entry.get_child_optional("deltas"))
            for (const auto& [key, item] : *list)
                deltas.emplace_back(item.get<std::string>("from_version"),
                                    item.get<std::string>("permalink"));
        return deltas;
    }

    // The versions in the record's own order, which lets the tests check that the newest old
    // release comes first.
    std::vector<std::string> RecordDeltas() const
    {
        std::vector<std::string> from;
        for (const auto& delta : CatalogRecord().deltas)
            from.push_back(delta.from);
        return from;
    }

    // The bytes ChangePayload last wrote to big.bin. It edits this copy and writes it out whole,
    // so a change made straight to the file is lost at the next call.
    std::string big_;
};
}  // namespace

TEST_F(ReleaseDeltaTest, TheDeltaTurnsTheLastReleaseIntoTheNewOne)
{
    ASSERT_EQ(Release("1.0", {"--uninstaller", "opt/Acme/uninstall.sh"}).exitStatus, 0);
    ChangePayload(2);
    const auto run = Release("1.1", {"--uninstaller", "opt/Acme/uninstall.sh"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::string name = "ACME_1.1_from_1.0.delta.pkg";
    const std::string delta = Files(name);
    EXPECT_NE(run.out.find("wrote " + delta + " ("), std::string::npos) << run.out;
    // The mode-only change of uninstall.sh is a patch of a few bytes too.
    EXPECT_NE(run.out.find("from 1.0: 2 patches, 1 whole file, 1 link, 1 removal, 1 new folder"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.err.find("no delta"), std::string::npos) << run.err;

    // Signed as a package is, listed in the record and in the entry.
    const std::string bytes = ReadFile(delta);
    const std::string signature = ReadFile(delta + ".sig");
    // Equality with a signature made here from the same bytes works because signing them twice
    // gives the same result.
    EXPECT_EQ(SignatureOf(bytes), signature);
    const auto record = CatalogRecord();
    ASSERT_EQ(record.deltas.size(), 1u);
    EXPECT_EQ(record.deltas[0].from, "1.0");
    EXPECT_EQ(record.deltas[0].file.name, name);
    EXPECT_EQ(record.deltas[0].file.size, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(record.deltas[0].file.sha256, Sha256Of(delta));
    const ptree entry = CatalogEntry();
    const ptree& listed = entry.get_child("deltas").front().second;
    EXPECT_EQ(listed.get<std::string>("from_version"), "1.0");
    // The entry holds the bare file name; the export turns it into an address of the site.
    EXPECT_EQ(listed.get<std::string>("permalink"), name);
    EXPECT_EQ(listed.get<size_t>("size"), bytes.size());
    // md5sum prints 32 hexadecimal digits and then the file name, hence the cut. The entry carries
    // an MD5 checksum where the record carries a SHA-256.
    EXPECT_EQ(listed.get<std::string>("checksum"),
              RunProcess("/usr/bin/md5sum", {"/usr/bin/md5sum", delta}).out.substr(0, 32));

    // A small fraction of the image, which it replaces for 1.0's users.
    EXPECT_LT(bytes.size() * 50, fs::file_size(Files("ACME_1.1.dmg")));
    Installed installed = InstalledBy(Files("ACME_1.0.pkg"));
    const Installed expected = InstalledBy(Files("ACME_1.1.pkg"));
    // Asserted, as a half-applied install would only add misleading differences below.
    ASSERT_EQ(ApplyDelta(installed, delta), "");
    ExpectSameInstall(installed, expected);

    // The manifest: the version it applies to, the release's uninstallers,
    // and what each changed path becomes.
    Packages::DeltaManifest manifest;
    std::string error;
    ASSERT_TRUE(Packages::ParseDeltaManifest(ReadArchive(delta)[0].content, manifest, error))
        << error;
    EXPECT_EQ(manifest.appliesTo, "1.0");
    EXPECT_EQ(manifest.release.version, "1.1");
    EXPECT_EQ(manifest.release.uninstallers, std::vector<std::string>{"opt/Acme/uninstall.sh"});
    std::map<std::string, Kind> kinds;
    for (const auto& change : manifest.changes)
        kinds[change.path] = change.kind;
    // Five changes, and none for the new folder opt/Acme/share. They are the counts of the printed
    // line: two patches, one whole file, one link and one removal, with the folder counted from
    // elsewhere.
    EXPECT_EQ(kinds, (std::map<std::string, Kind>{{"opt/Acme/acme-latest", Kind::Link},
                                                  {"opt/Acme/lib/big.bin", Kind::Patch},
                                                  {"opt/Acme/lib/data.bin", Kind::Remove},
                                                  {"opt/Acme/share/notes-2.txt", Kind::File},
                                                  {"opt/Acme/uninstall.sh", Kind::Patch}}));

    // Applied to a locally changed 1.0, its patch does not apply.
    Installed modified = InstalledBy(Files("ACME_1.0.pkg"));
    // Flipping one bit keeps the size, so the digest of the old file is what tells the two apart.
    modified["opt/Acme/lib/big.bin"].content[10] ^= 1;
    EXPECT_NE(ApplyDelta(modified, delta).find("is not the one the patch is for"),
              std::string::npos);
}

TEST_F(ReleaseDeltaTest, DeltasComeFromAsManyOfTheLastReleasesAsTheOptionSays)
{
    for (const char* version : {"1.0", "1.1", "1.2"})
    {
        // The seed is the code of the last character, 48 for '0' up to 50 for '2', so every build
        // differs from the one before.
        ChangePayload(static_cast<unsigned>(version[2]));
        ASSERT_EQ(Release(version).exitStatus, 0) << version;
    }
    // Neither a delta nor a release newer than the one made is one to start
    // from.
    WriteFile(Files("ACME_9.0.pkg"), "not the release");
    ChangePayload(7);
    auto run = Release("1.3");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // Without the option two old releases are used, newest first. 1.0 is the third back and falls
    // out, and the planted 9.0 is not taken although its number is the highest.
    EXPECT_EQ(RecordDeltas(), (std::vector<std::string>{"1.2", "1.1"}));
    EXPECT_EQ(EntryDeltas(), (std::vector<std::pair<std::string, std::string>>{
                                 {"1.2", "ACME_1.3_from_1.2.delta.pkg"},
                                 {"1.1", "ACME_1.3_from_1.1.delta.pkg"}}));
    EXPECT_FALSE(fs::exists(Files("ACME_1.3_from_1.0.delta.pkg")));

    ChangePayload(8);
    run = Release("1.4", {"--deltas", "3"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(RecordDeltas(), (std::vector<std::string>{"1.3", "1.2", "1.1"}));
    // Goes from 1.1 to 1.4 in one step, which shows that a delta stands alone and does not need
    // those of the releases between.
    Installed installed = InstalledBy(Files("ACME_1.1.pkg"));
    ASSERT_EQ(ApplyDelta(installed, Files("ACME_1.4_from_1.1.delta.pkg")), "");
    ExpectSameInstall(installed, InstalledBy(Files("ACME_1.4.pkg")));

    // None: the record and the entry list none, not the last release's.
    ChangePayload(9);
    run = Release("1.5", {"--deltas", "0"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(RecordDeltas().empty());
    EXPECT_FALSE(CatalogEntry().get_child_optional("deltas"));
    // Searches the raw text, so a record with an empty list of deltas would fail as well: the
    // member must be absent.
    EXPECT_EQ(ReadFile(RecordFile()).find("deltas"), std::string::npos);

    // Values outside the range, and values that are not plain numbers. 1e-1 is refused for its
    // notation, though 0.1 would lie within the range. 0 is a valid count of deltas, as used
    // above, but not a valid share.
    for (const auto& [option, value] : std::vector<std::pair<std::string, std::string>>{
             {"--deltas", "17"}, {"--deltas", "-1"}, {"--deltas", "two"},
             {"--max-delta-share", "0"}, {"--max-delta-share", "1.5"},
             {"--max-delta-share", "1e-1"}, {"--max-delta-share", "0.5.1"}})
    {
        run = Release("1.6", {option, value});
        EXPECT_EQ(run.exitStatus, 2) << option << " " << value;
        EXPECT_NE(run.err.find("korvane-release: " + option + " takes"), std::string::npos)
            << run.err;
    }
}

TEST_F(ReleaseDeltaTest, ADeltaLargerThanItsShareOfTheImageIsNotPublished)
{
    // Three more files of 4 MiB bring the payload to about 16 MiB of random bytes. A share of
    // 0.001 then allows about 16.8 KB, too little for the changed 16 KiB block and everything
    // around it, while 0.005 allows about 84 KB.
    for (unsigned i = 2; i <= 4; ++i)
        WriteFile(payload_ + "/opt/Acme/lib/big" + std::to_string(i) + ".bin",
                  RandomBytes(4 << 20, 20 + i));
    ASSERT_EQ(Release("1.0").exitStatus, 0);
    ChangePayload(3);
    // The delta is about 0.2% of the image: past a share of 0.001, within 0.005.
    auto run = Release("1.1", {"--max-delta-share", "0.001"});
    // A delta that is left out does not fail the release; the reason goes to standard error.
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.err.find("korvane-release: no delta from ACME 1.0 to 1.1: it would be larger "
                           "than the "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("; its users download the full image\n"), std::string::npos);
    EXPECT_TRUE(RecordDeltas().empty());
    EXPECT_FALSE(CatalogEntry().get_child_optional("deltas"));
    EXPECT_FALSE(fs::exists(Files("ACME_1.1_from_1.0.delta.pkg")));

    ChangePayload(4);
    run = Release("1.2", {"--max-delta-share", "0.005"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // The delta from 1.0 is made this time, though the one to 1.1 was left out: every release
    // weighs its deltas anew. It stays small because both changes hit the same block of big.bin.
    EXPECT_EQ(RecordDeltas(), (std::vector<std::string>{"1.1", "1.0"}));

    // Every file changed: no delta at the default share, and no temporary
    // file of one left behind.
    WriteFile(payload_ + "/opt/Acme/acme", RandomBytes(1000, 6));
    WriteFile(payload_ + "/opt/Acme/lib/big.bin", RandomBytes(4 << 20, 5));
    // The seeds 32 to 34 differ from the 22 to 24 used at first, so these files share no content
    // with their old versions.
    for (unsigned i = 2; i <= 4; ++i)
        WriteFile(payload_ + "/opt/Acme/lib/big" + std::to_string(i) + ".bin",
                  RandomBytes(4 << 20, 30 + i));
    run = Release("1.3");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // Said as soon as the patches made pass the share, not after all of them.
    EXPECT_NE(run.err.find("no delta from ACME 1.2 to 1.3: it would be larger than"),
              std::string::npos)
        << run.err;
    // The five are acme, big.bin and big2 to big4. Stopping at four shows that the last one was
    // not patched for nothing.
    EXPECT_NE(run.err.find("past them with 4 of its 5 changed files patched)"), std::string::npos)
        << run.err;
    EXPECT_TRUE(RecordDeltas().empty());
    for (const auto& [path, content] : Tree(catalog_ + "/files"))
        EXPECT_EQ(path.find("ACME_1.3_from"), std::string::npos) << path;
}

// An old package that is not what the maker released gets no delta, with
// its line; the delta from the release before it is still made.
TEST_F(ReleaseDeltaTest, AnOldPackageThatIsNotTheReleaseGetsNoDelta)
{
    const std::string otherKey = MakeSigningKey(folder_.Path(), "other");
    // The older release gives every case below a delta that must still be made while the one from
    // 1.0 is refused.
    ASSERT_EQ(Release("0.9").exitStatus, 0);
    ChangePayload(1);
    ASSERT_EQ(Release("1.0").exitStatus, 0);
    const std::string package = Files("ACME_1.0.pkg");
    // Kept in memory, as the cases overwrite or move the files and the loop has to put them back.
    const std::string genuine = ReadFile(package);
    const std::string genuineSignature = ReadFile(package + ".sig");
    // Writes first and signs after, so the signature fits the new bytes and the case fails for its
    // key or its content, not for a stale signature.
    const auto signWith = [&](const std::string& bytes, const std::string& key)
    {
        WriteFile(package, bytes);
        SignFile(package, key);
    };
    // The reason is the text that follows the common start of the line, which the loop adds.
    struct Case
    {
        std::string name;
        std::function<void()> arrange;
        std::string reason;
    };
    const Case cases[] = {
        {"a link, planted by another user",
         [&]
         {
             chmod(folder_.Path().c_str(), 0755);
             // Renaming a file needs write permission on its folder, not on the file, so this lets
             // the other user swap the package for a link.
             chmod((catalog_ + "/files").c_str(), 0777);
             ASSERT_EQ(RunAsUser(kNobodyUid,
                                 [&]
                                 {
                                     // The link leads to the genuine package, and the signature
                                     // still lies beside the link's name. Being a link is thus the
                                     // one thing wrong with it.
                                     return rename(package.c_str(),
                                                   (package + ".moved").c_str()) == 0 &&
                                                    symlink("ACME_1.0.pkg.moved", package.c_str()) == 0
                                                ? 0
                                                : 1;
                                 }),
                       0);
         },
         "files/ACME_1.0.pkg is a link"},
        {"a FIFO",
         [&]
         {
             // Opening a FIFO for reading normally waits for a writer, so a release that did not
             // look at the kind of file first could hang here.
             fs::remove(package);
             ASSERT_EQ(mkfifo(package.c_str(), 0644), 0);
         },
         "files/ACME_1.0.pkg is not a file"},
        {"no signature", [&] { fs::remove(package + ".sig"); }, "files/ACME_1.0.pkg.sig is missing"},
        {"signed by another key", [&] { signWith(genuine, otherKey); },
         "files/ACME_1.0.pkg is not signed by the releasing key"},
        {"another version's package",
         [&]
         {
             // Package and signature both come from 0.9 and fit each other. The signature
             // therefore holds, and the version inside the package is what gives it away.
             WriteFile(package, ReadFile(Files("ACME_0.9.pkg")));
             WriteFile(package + ".sig", ReadFile(Files("ACME_0.9.pkg.sig")));
         },
         "files/ACME_1.0.pkg releases ACME 0.9, not ACME 1.0"},
        {"a damaged package, signed",
         [&] { signWith(genuine.substr(0, genuine.size() / 2), DevelopmentKey()); },
         "files/ACME_1.0.pkg would be refused"},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.name);
        item.arrange();
        // The same seed each time, so after the first case this leaves the payload unchanged.
        ChangePayload(5);
        // After the first case the catalog already offers 1.1, and the later runs release that
        // version again.
        const auto run = Release("1.1", {"--allow-same"});
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_NE(run.err.find("korvane-release: no delta from ACME 1.0 to 1.1: " + item.reason),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(RecordDeltas(), std::vector<std::string>{"0.9"});
        EXPECT_EQ(EntryDeltas(), (std::vector<std::pair<std::string, std::string>>{
                                     {"0.9", "ACME_1.1_from_0.9.delta.pkg"}}));
        EXPECT_FALSE(fs::exists(Files("ACME_1.1_from_1.0.delta.pkg")));
        // Put back, for the control and the next case.
        chmod((catalog_ + "/files").c_str(), 0755);
        // Must come before the write below. Writing through the link would change the moved file
        // and leave the link in place, and opening the FIFO for writing would wait for a reader.
        fs::remove(package);
        fs::remove(package + ".moved");
        WriteFile(package, genuine);
        WriteFile(package + ".sig", genuineSignature);
        // Clears away what this run made for 1.1, so that the next one starts without files of
        // that release. Names that do not exist are passed over.
        for (const auto& name : {"ACME_1.1.pkg", "ACME_1.1.pkg.sig", "ACME_1.1.dmg",
                                 "ACME_1.1_from_0.9.delta.pkg", "ACME_1.1_from_0.9.delta.pkg.sig"})
            fs::remove(Files(name));
    }
    // The control: the genuine package gets its delta.
    const auto run = Release("1.1", {"--allow-same"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // With the package and its signature back in place the delta from 1.0 returns, so the refusals
    // came from what the cases arranged.
    EXPECT_EQ(RecordDeltas(), (std::vector<std::string>{"1.0", "0.9"})) << run.err;
}

TEST_F(ReleaseDeltaTest, AFileLeftAtTheDeltasNameIsNeverReplaced)
{
    ASSERT_EQ(Release("1.0").exitStatus, 0);
    ChangePayload(2);
    // Put there before the release, with bytes that cannot match the delta it will make.
    WriteFile(Files("ACME_1.1_from_1.0.delta.pkg"), "served by a mirror already");
    const auto run = Release("1.1");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.err.find("no delta from ACME 1.0 to 1.1: files/ACME_1.1_from_1.0.delta.pkg is "
                           "already published with other bytes"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ReadFile(Files("ACME_1.1_from_1.0.delta.pkg")), "served by a mirror already");
    // The file stays on disk but is not listed, so the record does not vouch for bytes the release
    // did not make.
    EXPECT_TRUE(RecordDeltas().empty());
}

TEST_F(ReleaseDeltaTest, TheSameReleasesGiveTheSameDelta)
{
    // A fixed SOURCE_DATE_EPOCH takes the clock out of what the release builds, so two runs can
    // give identical bytes.
    const std::map<std::string, std::string> epoch = {{"SOURCE_DATE_EPOCH", "1700000000"}};
    ASSERT_EQ(Release("1.0", {}, epoch).exitStatus, 0);
    ChangePayload(2);
    ASSERT_EQ(Release("1.1", {}, epoch).exitStatus, 0);
    const std::string first = ReadFile(Files("ACME_1.1_from_1.0.delta.pkg"));
    // Published again: the same bytes under the same name, no line.
    const auto again = Release("1.1", {"--allow-same"}, epoch);
    ASSERT_EQ(again.exitStatus, 0) << again.err;
    // This check carries the proof. A second delta with other bytes would be left out with a "no
    // delta" line and the first file kept, so comparing the file alone would pass either way.
    EXPECT_EQ(again.err.find("no delta"), std::string::npos) << again.err;
    EXPECT_EQ(ReadFile(Files("ACME_1.1_from_1.0.delta.pkg")), first);
    EXPECT_EQ(RecordDeltas(), std::vector<std::string>{"1.0"});
}

TEST_F(ReleaseDeltaTest, RefreshAndRecordKeepTheDeltas)
{
    ASSERT_EQ(Release("1.0").exitStatus, 0);
    ChangePayload(2);
    ASSERT_EQ(Release("1.1").exitStatus, 0);
    const auto signedFirst = CatalogRecord();
    ASSERT_EQ(signedFirst.deltas.size(), 1u);

    auto run = Refresh();
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    auto refreshed = CatalogRecord();
    // The record is signed anew under the next serial, while its deltas stay as they were.
    EXPECT_EQ(refreshed.serial, signedFirst.serial + 1);
    EXPECT_EQ(refreshed.deltas, signedFirst.deltas);

    // The record made again from the entry lists the same delta.
    fs::remove(RecordFile());
    run = MakeRecord("ACME");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find("delta from 1.0, "), std::string::npos) << run.out;
    EXPECT_EQ(CatalogRecord().deltas, signedFirst.deltas);

    // A delta that changed size since, or an entry that lists another delta,
    // is never signed again.
    const std::string delta = Files("ACME_1.1_from_1.0.delta.pkg");
    const std::string bytes = ReadFile(delta);
    const std::string before = ReadFile(RecordFile());
    // One byte longer, so record and entry both give a size the file no longer has.
    WriteFile(delta, bytes + "x");
    run = Refresh();
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("its delta from 1.0 has " + std::to_string(bytes.size()) +
                           " bytes but files/ACME_1.1_from_1.0.delta.pkg has " +
                           std::to_string(bytes.size() + 1)),
              std::string::npos)
        << run.err;
    // A refused refresh leaves the record as it was, byte for byte.
    EXPECT_EQ(ReadFile(RecordFile()), before);
    run = MakeRecord("ACME");
    EXPECT_NE(run.exitStatus, 0);
    EXPECT_NE(run.err.find("has \"size\" " + std::to_string(bytes.size())), std::string::npos)
        << run.err;
    // Put back so that the refusals below come from the edited entry alone.
    WriteFile(delta, bytes);

    ptree entry = CatalogEntry();
    // The entry now says 0.9 of a delta made from 1.0. Refresh notices that record and entry
    // disagree; making the record notices that the delta itself starts from another version.
    entry.get_child("deltas").front().second.put("from_version", "0.9");
    boost::property_tree::write_json(catalog_ + "/soft/ACME.json", entry);
    run = Refresh();
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("the record has a delta from 1.0 that the entry does not list"),
              std::string::npos)
        << run.err;
    run = MakeRecord("ACME");
    EXPECT_NE(run.exitStatus, 0);
    EXPECT_NE(run.err.find("is a delta of ACME from 1.0 to 1.1, not of ACME from 0.9 to 1.1"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ReadFile(RecordFile()), before);
}

// The export publishes the deltas as files of the site, each reply listing
// them at the site's addresses, and refuses a catalog whose deltas are not
// what its record says, or, with the trusted keys, not signed deltas of the
// product to the record's release.
TEST_F(ReleaseDeltaTest, TheExportPublishesTheDeltasTheRecordVouchesFor)
{
    const std::string carried = KORVANE_BINARY_DIR "/libexec/korvane/package-keys.pem";
    ASSERT_EQ(Release("0.9").exitStatus, 0);
    ChangePayload(1);
    ASSERT_EQ(Release("1.0").exitStatus, 0);
    ChangePayload(2);
    ASSERT_EQ(Release("1.1").exitStatus, 0);
    const std::string site = folder_ / "site";
    const auto exportTo = [&](const std::string& output, bool trusted)
    {
        // The first argument is the program's own name, as argv has it.
        std::vector<std::string> argv = {ServerProgram(), "export", catalog_, output,
                                          "--base-url", "http://127.0.0.1:8080"};
        if (trusted)
            argv.insert(argv.end(), {"--trusted-keys", carried});
        return RunProcess(ServerProgram(), argv, {}, 30);
    };
    auto run = exportTo(site, true);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // Files of the site the export wrote, which a later export replaces.
    const std::string written = ReadFile(site + "/.korvane-export");
    for (const char* name : {"ACME_1.1_from_1.0.delta.pkg", "ACME_1.1_from_1.0.delta.pkg.sig",
                             "ACME_1.1_from_0.9.delta.pkg", "ACME_1.1_from_0.9.delta.pkg.sig"})
    {
        EXPECT_EQ(ReadFile(site + "/www/files/" + name), ReadFile(Files(name))) << name;
        // The line break in the search ends the name, so the line of the .sig file cannot pass for
        // that of the delta.
        EXPECT_NE(written.find("www/files/" + std::string(name) + "\n"), std::string::npos)
            << written;
    }
    ptree reply;
    std::istringstream text(ReadFile(site + "/www/api/resources/soft/ACME/mac/latest"));
    boost::property_tree::read_json(text, reply);
    // Two deltas, from 1.0 and then 0.9, so front() below is the one from 1.0.
    const ptree& listed = reply.get_child("resources").front().second.get_child("deltas");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed.front().second.get<std::string>("permalink"),
              "http://127.0.0.1:8080/files/ACME_1.1_from_1.0.delta.pkg");
    EXPECT_EQ(listed.front().second.get<std::string>("from_version"), "1.0");

    const std::string otherKey = MakeSigningKey(folder_.Path(), "other");
    const std::string delta = Files("ACME_1.1_from_1.0.delta.pkg");
    const std::string genuine = ReadFile(delta);
    const std::string signature = ReadFile(delta + ".sig");
    // Entry and record are kept as text and written back unchanged after every case, which spares
    // rewriting the JSON or signing again.
    const std::string entry = ReadFile(catalog_ + "/soft/ACME.json");
    const std::string record = ReadFile(RecordFile());
    // The entry's facts follow the file, as a maker's hand edit would.
    const auto listAs = [&](const std::string& bytes)
    {
        // Changes the file and the entry but not the record, whose SHA-256 then no longer fits.
        // The file is written first because md5sum reads it from disk.
        WriteFile(delta, bytes);
        ptree edited = CatalogEntry();
        for (auto& [key, item] : edited.get_child("deltas"))
            if (item.get<std::string>("from_version") == "1.0")
            {
                item.put("size", bytes.size());
                item.put("checksum", RunProcess("/usr/bin/md5sum", {"/usr/bin/md5sum", delta})
                                         .out.substr(0, 32));
            }
        boost::property_tree::write_json(catalog_ + "/soft/ACME.json", edited);
    };
    // Goes one step further than listAs and signs a record for the new bytes. Size and digest then
    // agree everywhere, and what the delta says of itself is left to tell. The first delta of the
    // record is the one from 1.0.
    const auto vouchFor = [&](const std::string& bytes)
    {
        listAs(bytes);
        auto signedRecord = CatalogRecord();
        signedRecord.deltas[0].file.size = static_cast<int64_t>(bytes.size());
        signedRecord.deltas[0].file.sha256 = Sha256(bytes);
        WriteFile(RecordFile(), SignedReleaseRecord(signedRecord));
    };
    const auto editEntry = [&](const std::string& member, const std::string& value)
    {
        ptree edited = CatalogEntry();
        edited.get_child("deltas").front().second.put(member, value);
        boost::property_tree::write_json(catalog_ + "/soft/ACME.json", edited);
    };
    std::string changed = genuine;
    // One bit flipped 600 bytes before the end, with the size unchanged, so the SHA-256 is what
    // differs. The delta is far longer than that, as it carries a changed block of 16 KiB.
    changed[changed.size() - 600] ^= 1;
    const std::string where = "soft/ACME.json (SKU ACME): the release record soft/ACME.release ";
    const struct
    {
        std::string name;
        std::function<void()> arrange;
        // Whether the export is given the trusted keys. The cases without them show that comparing
        // entry, record and files needs no key.
        bool trusted;
        std::string message;
    } cases[] = {
        {"an entry's delta the updater would not read", [&] { editEntry("from_version", "1.x"); },
         false, "delta 1 has no \"from_version\" that is a version: the updater leaves it out"},
        {"an entry's delta of another size", [&] { editEntry("size", "12"); }, false,
         "delta 1: \"size\" is \"12\" but files/ACME_1.1_from_1.0.delta.pkg has"},
        {"another delta's bytes", [&] { listAs(changed); }, false,
         where + "gives another size or SHA-256 than that of files/ACME_1.1_from_1.0.delta.pkg"},
        {"an entry without the record's deltas",
         [&]
         {
             ptree edited = CatalogEntry();
             edited.erase("deltas");
             boost::property_tree::write_json(catalog_ + "/soft/ACME.json", edited);
         },
         false,
         where + "does not list the entry's deltas: the record has a delta from 1.0 that the "
                 "entry does not list"},
        {"signed by another key", [&] { SignFile(delta, otherKey); }, true,
         "lists the delta files/ACME_1.1_from_1.0.delta.pkg, which is not signed by a key of "
         "the trusted keys"},
        {"no signature", [&] { fs::remove(delta + ".sig"); }, true,
         "lists the delta files/ACME_1.1_from_1.0.delta.pkg, which has no signature beside it"},
        {"the delta from another version, vouched for",
         [&]
         {
             // The 0.9 delta under the name of the 1.0 one, with its own valid signature. Neither
             // the record nor the signature can refuse it, so the export has to read which version
             // it starts from.
             vouchFor(ReadFile(Files("ACME_1.1_from_0.9.delta.pkg")));
             WriteFile(delta + ".sig", ReadFile(Files("ACME_1.1_from_0.9.delta.pkg.sig")));
         },
         true,
         "lists the delta files/ACME_1.1_from_1.0.delta.pkg from 1.0, which is a delta of ACME "
         "from 0.9 to 1.1"},
    };
    int index = 0;
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.name);
        item.arrange();
        // A new output folder for every case, so that no site from another run can be mistaken for
        // one this run wrote.
        run = exportTo(folder_ / ("refused-" + std::to_string(++index)), item.trusted);
        EXPECT_NE(run.exitStatus, 0);
        EXPECT_NE(run.err.find(item.message), std::string::npos) << run.err;
        // A refused export must not leave a site behind, not even a partial one.
        EXPECT_FALSE(fs::exists(folder_ / ("refused-" + std::to_string(index)) + "/www"));
        WriteFile(delta, genuine);
        WriteFile(delta + ".sig", signature);
        WriteFile(catalog_ + "/soft/ACME.json", entry);
        WriteFile(RecordFile(), record);
    }
    // After the last files are put back the same catalog exports, so the refusals were due to the
    // arranged changes.
    EXPECT_EQ(exportTo(folder_ / "control", true).exitStatus, 0);
}

}  // namespace Korvane::Test
