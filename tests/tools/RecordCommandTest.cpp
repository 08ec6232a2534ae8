// korvane-release record: the release record of a package made by other
// means (a tar archive with its manifest, signed with sign-package, on an
// ISO 9660 image written by another tool), made with one command from the
// entry and the image it names; and every image and entry that the updater
// would refuse, refused before a record is written.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <functional>

#include "ToolsTestSupport.h"
#include "support/Archives.h"

namespace Korvane::Test
{
namespace
{
namespace fs = boost::filesystem;

// The fixture lays out one release by hand in a catalog: an entry, a signed package, and an ISO
// image that carries the package and its signature. The tests run the record command against it
// through MakeRecord and compare the record read back with the files on disk. The refusal test
// drives a table of cases, each of which spoils the entry or the image in one way. After each case
// the loop builds the starting state anew, so no case depends on the one before it.
const char* const kEntry =
    R"({"product_sku": "HAND", "name": "Hand", "version": "2.0",)"
    R"( "permalink": "hand/HAND-2.0.dmg", "resources_site_link": "https://hand.example/"})";

// MakePackage writes to the same package_ path each time, so the package beside the image is the
// last one made and need not be the one on the image.
class RecordCommandTest : public KorvaneReleaseTest
{
protected:
    void SetUp() override
    {
        KorvaneReleaseTest::SetUp();
        fs::create_directories(catalog_ + "/soft");
        // The entry's permalink is resolved below files/, so hand/HAND-2.0.dmg means
        // files/hand/HAND-2.0.dmg here.
        fs::create_directories(catalog_ + "/files/hand");
        entry_ = catalog_ + "/soft/HAND.json";
        image_ = catalog_ + "/files/hand/HAND-2.0.dmg";
        package_ = catalog_ + "/files/hand/HAND-2.0.pkg";
        WriteFile(entry_, kEntry);
        // This comes last because it writes to package_ and image_, which must be set by then.
        MakeImage();
    }

    // The package as a maker's own build writes it, signed with
    // sign-package, beside the image and on it.
    std::string MakePackage(const std::string& sku = "HAND", const std::string& version = "2.0",
                            std::vector<ArchiveEntry> payload = {}, bool sign = true)
    {
        // An empty payload stands for the default one, so a package without payload cannot be
        // asked for here.
        if (payload.empty())
            payload = {{"opt", "", ArchiveEntry::Kind::Folder},
                       {"opt/Hand", "", ArchiveEntry::Kind::Folder},
                       {"opt/Hand/hand", "#!/bin/sh\necho hand\n"}};
        WriteArchive(package_, WithManifest(payload, sku, version), ArchiveFormat::Tar);
        // Leaving here keeps the signature file of the package made before, which does not match
        // the new bytes.
        if (!sign)
            return ReadFile(package_);
        const auto signing = RunProcess(SignProgram(), {SignProgram(), DevelopmentKey(), package_});
        // A fatal ASSERT would not compile here, since it returns without a value and this method
        // returns a string.
        EXPECT_EQ(signing.exitStatus, 0) << signing.err;
        return ReadFile(package_);
    }

    void MakeImage(std::vector<ArchiveEntry> entries = {})
    {
        // No entries means the genuine image; a case that wants an image without a package must
        // put some other file on it.
        if (entries.empty())
        {
            // The package is made in a statement of its own because signing it also writes the
            // .sig file read just below.
            const std::string package = MakePackage();
            entries = {{"HAND-2.0.pkg", package},
                       {"HAND-2.0.pkg.sig", ReadFile(package_ + ".sig")}};
        }
        // The path is cleared first so that the archive is written as a new file and not into
        // whatever lay there.
        fs::remove(image_);
        WriteArchive(image_, entries, ArchiveFormat::Iso9660);
    }

    std::string entry_;
    std::string image_;
    std::string package_;
};

TEST_F(RecordCommandTest, MakesTheRecordOfAPackageMadeByOtherMeans)
{
    const auto run = MakeRecord("HAND");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto record = CatalogRecord("HAND");
    EXPECT_EQ(record.sku, "HAND");
    EXPECT_EQ(record.version, "2.0");
    // No record existed before, so the serials start at 1; the refresh below makes it 2 and the
    // second record run 3.
    EXPECT_EQ(record.serial, 1u);
    EXPECT_EQ(record.image.name, "HAND-2.0.dmg");
    EXPECT_EQ(record.image.size, static_cast<int64_t>(fs::file_size(image_)));
    EXPECT_EQ(record.image.sha256, Sha256Of(image_));
    EXPECT_EQ(record.package.name, "HAND-2.0.pkg");
    EXPECT_EQ(record.package.size, static_cast<int64_t>(fs::file_size(package_)));
    EXPECT_EQ(record.package.sha256, Sha256Of(package_));
    // The whole output is compared, with the expiry taken from the record itself because it
    // depends on the clock.
    EXPECT_EQ(run.out, "wrote " + RecordFile("HAND") +
                           " (HAND 2.0, image HAND-2.0.dmg, package HAND-2.0.pkg, serial 1, "
                           "expires " +
                           Packages::FormatUtcTime(record.expires) + ")\n");
    EXPECT_EQ(ReadFile(entry_), kEntry);

    // The record is the catalog's like any other: the export publishes it
    // beside the image, checked against the trusted keys, and refresh and
    // record sign it again.
    const std::string site = folder_ / "site";
    const auto exported =
        RunProcess(ServerProgram(), {ServerProgram(), "export", catalog_, site, "--base-url",
                                     "http://127.0.0.1:8080", "--trusted-keys",
                                     KORVANE_BINARY_DIR "/libexec/korvane/package-keys.pem"});
    ASSERT_EQ(exported.exitStatus, 0) << exported.err;
    // The site keeps the permalink's hand/ folder, and the record goes by the image's name there,
    // not by the SKU as in the catalog.
    EXPECT_EQ(ReadFile(site + "/www/files/hand/HAND-2.0.dmg.release"),
              ReadFile(RecordFile("HAND")));
    ASSERT_EQ(Refresh().exitStatus, 0);
    EXPECT_EQ(CatalogRecord("HAND").serial, 2u);
    ASSERT_EQ(MakeRecord("HAND").exitStatus, 0);
    EXPECT_EQ(CatalogRecord("HAND").serial, 3u);
}

// What the updater or the installer would refuse gets no record: one line
// says what, and no record is written.
TEST_F(RecordCommandTest, RefusesAnImageOrEntryTheUpdaterWouldRefuse)
{
    // The messages name the image relative to the catalog, while image_ holds the full path.
    const std::string image = "files/hand/HAND-2.0.dmg";
    // Both are copied before any case runs, because some cases overwrite package_ and its
    // signature with those of another package.
    const std::string signature = ReadFile(package_ + ".sig");
    const std::string package = ReadFile(package_);
    // Each call starts from kEntry and changes the first match only. The text sought must occur in
    // it, or replace throws on the npos position. Searching for "2.0" with its quotes hits the
    // version and leaves the 2.0 in the permalink alone.
    const auto replaceEntry = [&](const std::string& from, const std::string& to)
    {
        std::string text = kEntry;
        WriteFile(entry_, text.replace(text.find(from), from.size(), to));
    };
    struct Case
    {
        std::string name;
        std::function<void()> arrange;
        // A part of the one line expected on stderr, so a case may leave out text that it does not
        // pin down.
        std::string message;
        std::vector<std::string> extra = {};
    };
    const Case cases[] = {
        {"no package",
         [&] {
             MakeImage({{"readme.txt", "read me"}});
         },
         image + " holds no package at its top"},
        {"two packages",
         [&] {
             // B.pkg has no signature, yet the message expected is about the number of packages,
             // so that is what must be reported.
             MakeImage({{"A.pkg", package}, {"A.pkg.sig", signature}, {"B.pkg", package}});
         },
         image + " holds several packages (A.pkg, B.pkg) at its top"},
        {"no signature",
         [&] {
             MakeImage({{"HAND-2.0.pkg", package}});
         },
         image + " holds HAND-2.0.pkg without its signature HAND-2.0.pkg.sig beside it"},
        {"a package of another product",
         [&]
         {
             // The package is properly signed and bears the expected file name, so only the
             // manifest inside can give it away.
             const std::string other = MakePackage("OTHER", "2.0");
             MakeImage(
                 {{"HAND-2.0.pkg", other}, {"HAND-2.0.pkg.sig", ReadFile(package_ + ".sig")}});
         },
         image + ": its package HAND-2.0.pkg releases OTHER 2.0, not HAND 2.0 as the entry "
                 "announces"},
        {"a package of another version",
         [&]
         {
             const std::string older = MakePackage("HAND", "1.9");
             MakeImage(
                 {{"HAND-2.0.pkg", older}, {"HAND-2.0.pkg.sig", ReadFile(package_ + ".sig")}});
         },
         image + ": its package HAND-2.0.pkg releases HAND 1.9, not HAND 2.0"},
        {"no package inside",
         [&] {
             // A signature file is present, so the refusal must come from reading the package
             // itself. The reason after the colon is left open.
             MakeImage({{"HAND-2.0.pkg", "not a package"}, {"HAND-2.0.pkg.sig", signature}});
         },
         image + ": its package HAND-2.0.pkg would be refused: "},
        {"a payload link out of the target",
         [&]
         {
             // sign-package refuses it; a signature of other bytes is enough
             // to pass for one on the image.
             const std::string hostile =
                 MakePackage("HAND", "2.0",
                             {{"opt", "", ArchiveEntry::Kind::Folder},
                              {"opt/escape", "../../etc", ArchiveEntry::Kind::Link}},
                             false);
             // The link lies in opt, so the first ".." of "../../etc" reaches the top of the
             // target and the second leaves it.
             MakeImage({{"HAND-2.0.pkg", hostile}, {"HAND-2.0.pkg.sig", signature}});
         },
         image + ": its package HAND-2.0.pkg would be refused: entry \"opt/escape\" links outside "
                 "the target"},
        {"no disk image", [&] { WriteFile(image_, std::string(70000, 'x')); },
         image + " is no disk image that can be read"},
        {"the image a link",
         [&]
         {
             // The link leads to the genuine image, so nothing but its being a link can cause the
             // refusal.
             fs::rename(image_, folder_ / "elsewhere.dmg");
             fs::create_symlink(folder_ / "elsewhere.dmg", image_);
         },
         ": its image " + image + " is not a file"},
        {"the image a FIFO",
         [&]
         {
             fs::remove(image_);
             // Opening a FIFO for reading blocks until a writer comes, so a tool that opened it
             // before looking at its type would hang here.
             mkfifo(image_.c_str(), 0644);
         },
         ": its image " + image + " is not a file"},
        {"the image missing", [&] { fs::remove(image_); }, ": its image " + image + " is missing"},
        {"an image elsewhere",
         [&] { replaceEntry("hand/HAND-2.0.dmg", "https://cdn.example/HAND-2.0.dmg"); },
         "has the permalink \"https://cdn.example/HAND-2.0.dmg\", which is no file of the "
         "catalog"},
        {"a size the image does not have",
         [&] { replaceEntry("\"version\"", "\"size\": \"12\", \"version\""); },
         "has \"size\" 12 but " + image + " has "},
        {"an entry without a version", [&] { replaceEntry("\"2.0\"", "\"2.0-beta\""); },
         "has version \"2.0-beta\", which is not a version"},
        {"no entry", [&] { fs::remove(entry_); },
         "there is no catalog entry " + catalog_ + "/soft/HAND.json"},
        {"an entry that is a link",
         [&]
         {
             fs::rename(entry_, folder_ / "entry.json");
             fs::create_symlink(folder_ / "entry.json", entry_);
         },
         "cannot read the catalog entry " + catalog_ + "/soft/HAND.json: it is not a file"},
        {"no SKU", [] {}, "SKU \"../HAND\" must be 1 to 64 letters", {"--sku", "../HAND"}},
        {"an image name no record can hold",
         [&]
         {
             // The file name holds a real tab and the entry holds the JSON escape for one, so the
             // two agree and the image is found. The name fails only when the finished record is
             // read back.
             fs::rename(image_, catalog_ + "/files/hand/HAND\t2.0.dmg");
             replaceEntry("HAND-2.0.dmg", "HAND\\t2.0.dmg");
         },
         "the release record of HAND does not read back as written: its \"image\" has a \"name\" "
         "that is not a plain file name"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto run = MakeRecord("HAND", c.extra);
        EXPECT_EQ(run.exitStatus, 1) << run.out;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // symlink_status does not follow links, so even a dangling link at the record's path would
        // count as written.
        EXPECT_FALSE(fs::exists(fs::symlink_status(RecordFile("HAND"))));
        fs::remove(RecordFile("HAND"));
        // Only the last case leaves an image under this name; for the others the removal does
        // nothing.
        fs::remove(catalog_ + "/files/hand/HAND\t2.0.dmg");
        fs::remove(image_);
        // The entry may be a link by now, and writing without removing it would change the link's
        // target and leave the link in place.
        fs::remove(entry_);
        WriteFile(entry_, kEntry);
        // This also remakes package_ and its signature, which some cases replaced with those of
        // another product or version.
        MakeImage();
    }
    // The same setup without any damage must succeed, which shows that the refusals came from the
    // cases and not from the way the loop resets the catalog.
    const auto control = MakeRecord("HAND");
    EXPECT_EQ(control.exitStatus, 0) << control.err;
    EXPECT_EQ(CatalogRecord("HAND").package.sha256, Sha256Of(package_));
}

}  // namespace
}  // namespace Korvane::Test
