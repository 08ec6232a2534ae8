// Whoever deploys a catalog (a deploy user, a sync job) may write its
// folders, but cannot read the maker's files: a link or a FIFO put in the
// catalog must not make korvane-release or the export read, keep or publish
// a file of the maker's (the key, a JSON file holding credentials), nor hold
// them forever. Each case ends with a control that goes through once the
// catalog is put right.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <ctime>
#include <functional>

#include "ToolsTestSupport.h"
#include "support/PackageSignatures.h"
#include "support/Requirements.h"

namespace Korvane::Test
{
namespace
{
namespace fs = boost::filesystem;

// Long enough for a release, far shorter than a hang.
constexpr int kSeconds = 20;

class CatalogAttackTest : public KorvaneReleaseTest
{
protected:
    void SetUp() override
    {
        KorvaneReleaseTest::SetUp();
        // The maker's own folder, closed to everyone else: the key and a
        // JSON file with a registry credential.
        secret_ = folder_ / "maker";
        fs::create_directories(secret_);
        chmod(secret_.c_str(), 0700);
        WriteFile(secret_ + "/key.pem", ReadFile(DevelopmentKey()));
        WriteFile(secret_ + "/config.json", R"({"auths": {"registry.example": {"auth": ")" +
                                                std::string(kCredential) + R"("}}})");
        for (const char* name : {"/key.pem", "/config.json"})
            chmod((secret_ + name).c_str(), 0600);
        site_ = folder_ / "site";
    }

    ProcessResult ReleaseWithin(const std::string& version) const
    {
        return RunProcess(ReleaseProgram(),
                          {ReleaseProgram(), "--key", DevelopmentKey(), "--catalog", catalog_,
                           "--sku", "ACME", "--version", version, payload_},
                          {}, kSeconds);
    }

    // The export, optionally checking every release against extra arguments'
    // key set.
    ProcessResult Export(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> argv = {ServerProgram(), "export",  catalog_, site_,
                                         "--base-url",    "http://127.0.0.1:8080"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return RunProcess(ServerProgram(), argv, {}, kSeconds);
    }

    // The export checking against the key set the build carries.
    ProcessResult ExportChecked() const
    {
        return Export({"--trusted-keys", KORVANE_BINARY_DIR "/libexec/korvane/package-keys.pem"});
    }

    // The files of folder that carry a secret's bytes.
    std::vector<std::string> Carrying(const std::string& folder) const
    {
        const std::string key = ReadFile(secret_ + "/key.pem");
        const std::string keyBody = key.substr(key.find('\n') + 1, 40);
        std::vector<std::string> found;
        for (const auto& [file, content] : Tree(folder))
            if (content.find(keyBody) != std::string::npos ||
                content.find(kCredential) != std::string::npos)
                found.push_back(file);
        return found;
    }

    static constexpr const char* kCredential = "bWFrZXI6c2VjcmV0LXRva2Vu";
    std::string secret_;
    std::string site_;
};

// The product's entry replaced by a link to a JSON file of the maker's: the
// new entry would keep its members and the export would publish them.
TEST_F(CatalogAttackTest, AnEntryThatIsALinkIsNotReadIntoTheNewEntry)
{
    fs::create_directories(catalog_ + "/soft");
    fs::create_symlink(secret_ + "/config.json", catalog_ + "/soft/ACME.json");

    const auto refused = ReleaseWithin("1.0");
    EXPECT_EQ(refused.exitStatus, 1) << refused.out;
    EXPECT_NE(refused.err.find("cannot read the catalog entry " + catalog_ +
                               "/soft/ACME.json: it is not a file"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(Carrying(catalog_), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(catalog_ + "/files/ACME_1.0.dmg"));

    fs::remove(catalog_ + "/soft/ACME.json");
    const auto control = ReleaseWithin("1.0");
    EXPECT_EQ(control.exitStatus, 0) << control.err;
    EXPECT_FALSE(CatalogEntry().get_child_optional("auths"));
}

// FIFOs at the entry's name, at another entry's and at the image's name:
// each is refused or passed over at once, never waited on.
TEST_F(CatalogAttackTest, FifosInTheCatalogNeverHoldTheRelease)
{
    fs::create_directories(catalog_ + "/soft");
    fs::create_directories(catalog_ + "/files");
    fs::create_directories(catalog_ + "/hard");
    ASSERT_EQ(mkfifo((catalog_ + "/soft/ACME.json").c_str(), 0644), 0);
    const auto refused = ReleaseWithin("1.0");
    EXPECT_EQ(refused.exitStatus, 1) << refused.out;
    EXPECT_NE(refused.err.find("cannot read the catalog entry " + catalog_ +
                               "/soft/ACME.json: it is not a file"),
              std::string::npos)
        << refused.err;
    fs::remove(catalog_ + "/soft/ACME.json");

    ASSERT_EQ(mkfifo((catalog_ + "/hard/OTHER.json").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((catalog_ + "/files/ACME_1.0.dmg").c_str(), 0644), 0);
    const auto released = ReleaseWithin("1.0");
    EXPECT_EQ(released.exitStatus, 0) << released.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(catalog_ + "/files/ACME_1.0.dmg")));
    EXPECT_EQ(CatalogEntry().get<std::string>("version"), "1.0");
}

// The catalog's files/ made a link to a folder of the maker's (and the entry
// pointed elsewhere, so that the catalog still reads), or a file there made a
// link to the key: the export publishes none of it and says why.
TEST_F(CatalogAttackTest, TheExportPublishesNoFileThroughALinkInTheCatalog)
{
    ASSERT_EQ(ReleaseWithin("1.0").exitStatus, 0);
    const std::string entry = catalog_ + "/soft/ACME.json";
    const std::string published = ReadFile(entry);
    const std::string elsewhere = [&]
    {
        std::string text = published;
        const std::string local = "\"permalink\": \"ACME_1.0.dmg\"";
        const size_t at = text.find(local);
        return at == std::string::npos
                   ? text
                   : text.replace(at, local.size(),
                                  "\"permalink\": \"https://cdn.example/ACME_1.0.dmg\"");
    }();
    ASSERT_NE(elsewhere, published);

    fs::rename(catalog_ + "/files", catalog_ + "/files.real");
    fs::create_symlink(secret_, catalog_ + "/files");
    WriteFile(entry, elsewhere);
    const auto folderLink = Export();
    EXPECT_EQ(folderLink.exitStatus, 1) << folderLink.out;
    EXPECT_NE(folderLink.err.find("catalog file \"" + catalog_ + "/files\" is a link"),
              std::string::npos)
        << folderLink.err;
    EXPECT_EQ(Carrying(site_), std::vector<std::string>{});

    fs::remove_all(site_);
    fs::remove(catalog_ + "/files");
    fs::rename(catalog_ + "/files.real", catalog_ + "/files");
    WriteFile(entry, published);
    fs::create_symlink(secret_ + "/key.pem", catalog_ + "/files/key.pem");
    const auto fileLink = Export();
    EXPECT_EQ(fileLink.exitStatus, 1) << fileLink.out;
    EXPECT_NE(fileLink.err.find("catalog file \"" + catalog_ + "/files/key.pem\" is a link"),
              std::string::npos)
        << fileLink.err;
    EXPECT_EQ(Carrying(site_), std::vector<std::string>{});

    fs::remove(catalog_ + "/files/key.pem");
    const auto control = Export();
    EXPECT_EQ(control.exitStatus, 0) << control.err;
    EXPECT_EQ(ReadFile(site_ + "/www/files/ACME_1.0.dmg"),
              ReadFile(catalog_ + "/files/ACME_1.0.dmg"));
    EXPECT_EQ(Carrying(site_), std::vector<std::string>{});
}

// A hand-written entry that announces another version than its package
// releases, or names another product's image: every updater would refuse the
// package, so the export checking against the trusted keys refuses it too.
TEST_F(CatalogAttackTest, TheExportRefusesAnEntryWhosePackageReleasesAnotherProductOrVersion)
{
    ASSERT_EQ(ReleaseWithin("1.0").exitStatus, 0);
    const std::string entry = catalog_ + "/soft/ACME.json";
    const std::string published = ReadFile(entry);
    const auto replaced = [](std::string text, const std::string& from, const std::string& to)
    {
        const size_t at = text.find(from);
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };

    struct Case
    {
        std::string file;
        std::string text;
        std::string said;
    };
    const Case cases[] = {
        {entry, replaced(published, "\"version\": \"1.0\"", "\"version\": \"1.1\""),
         "soft/ACME.json (SKU ACME): files/ACME_1.0.dmg: its package releases ACME 1.0, not "
         "ACME 1.1 as the entry announces"},
        {catalog_ + "/soft/BETA.json",
         replaced(published, "\"product_sku\": \"ACME\"", "\"product_sku\": \"BETA\""),
         "soft/BETA.json (SKU BETA): files/ACME_1.0.dmg: its package releases ACME 1.0, not "
         "BETA 1.0 as the entry announces"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        ASSERT_NE(c.text, published);
        WriteFile(c.file, c.text);
        const auto refused = ExportChecked();
        EXPECT_EQ(refused.exitStatus, 1) << refused.out;
        EXPECT_NE(refused.err.find(c.said), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(site_ + "/www"));
        if (c.file == entry)
            WriteFile(entry, published);
        else
            fs::remove(c.file);
    }

    const auto control = ExportChecked();
    EXPECT_EQ(control.exitStatus, 0) << control.err;
    EXPECT_EQ(ReadFile(site_ + "/www/files/ACME_1.0.dmg"),
              ReadFile(catalog_ + "/files/ACME_1.0.dmg"));
}

// A FIFO among the catalog's entries: the export names it at once rather
// than waiting for a writer that never comes.
TEST_F(CatalogAttackTest, AFifoAmongTheEntriesNeverHoldsTheExport)
{
    ASSERT_EQ(ReleaseWithin("1.0").exitStatus, 0);
    ASSERT_EQ(mkfifo((catalog_ + "/soft/OTHER.json").c_str(), 0644), 0);
    const auto refused = Export();
    EXPECT_EQ(refused.exitStatus, 1) << refused.out;
    EXPECT_NE(refused.err.find("product description " + catalog_ +
                               "/soft/OTHER.json is not a file to read"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(site_ + "/www"));

    fs::remove(catalog_ + "/soft/OTHER.json");
    const auto control = Export();
    EXPECT_EQ(control.exitStatus, 0) << control.err;
}

// sign-package given a name where whoever writes the packages' folder left a
// FIFO: it names the package and goes on to the next rather than waiting.
TEST_F(CatalogAttackTest, SignPackageNamesAFifoInsteadOfWaitingOnIt)
{
    ASSERT_EQ(ReleaseWithin("1.0").exitStatus, 0);
    const std::string packages = folder_ / "packages";
    fs::create_directories(packages);
    const std::string fifo = packages + "/Fifo.pkg";
    const std::string package = packages + "/Acme.pkg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    fs::copy_file(catalog_ + "/files/ACME_1.0.pkg", package);
    const auto run =
        RunProcess(SignProgram(), {SignProgram(), DevelopmentKey(), fifo, package}, {}, kSeconds);
    EXPECT_EQ(run.exitStatus, 1) << run.out;
    EXPECT_EQ(run.err, "sign-package: cannot read " + fifo + "\n");
    EXPECT_FALSE(fs::exists(fifo + ".sig"));
    EXPECT_EQ(ReadFile(package + ".sig"), ReadFile(catalog_ + "/files/ACME_1.0.pkg.sig"));
}

// The image replaced by one that holds another package (signed with a key
// the updater does not carry), its entry's size and checksum left out to be
// filled in, the package and signature beside it as they were: the updater
// installs what the image holds, so the export checking against the trusted
// keys refuses it.
TEST_F(CatalogAttackTest, TheExportWithTheTrustedKeysChecksThePackageTheImageHolds)
{
    ASSERT_EQ(ReleaseWithin("1.0").exitStatus, 0);
    const std::string other = folder_ / "other.pem";
    ASSERT_EQ(RunProcess("/usr/bin/openssl",
                         {"openssl", "genpkey", "-algorithm", "ed25519", "-out", other})
                  .exitStatus,
              0);
    const std::string otherCatalog = folder_ / "other-catalog";
    ASSERT_EQ(
        RunProcess(ReleaseProgram(), {ReleaseProgram(), "--key", other, "--catalog", otherCatalog,
                                      "--sku", "ACME", "--version", "1.0", payload_})
            .exitStatus,
        0);
    const std::string image = catalog_ + "/files/ACME_1.0.dmg";
    const std::string entry = catalog_ + "/soft/ACME.json";
    const std::string publishedImage = ReadFile(image);
    const std::string publishedEntry = ReadFile(entry);

    WriteFile(image, ReadFile(otherCatalog + "/files/ACME_1.0.dmg"));
    boost::property_tree::ptree edited = CatalogEntry();
    edited.erase("size");
    edited.erase("checksum");
    boost::property_tree::write_json(entry, edited);
    const auto refused = ExportChecked();
    EXPECT_EQ(refused.exitStatus, 1) << refused.out;
    EXPECT_NE(refused.err.find("files/ACME_1.0.dmg: the image does not hold ACME_1.0.pkg and its "
                               "signature as they are beside it (it holds ACME_1.0.pkg)"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(site_ + "/www"));

    WriteFile(image, publishedImage);
    WriteFile(entry, publishedEntry);
    const auto control = ExportChecked();
    EXPECT_EQ(control.exitStatus, 0) << control.err;
    EXPECT_EQ(ReadFile(site_ + "/www/files/ACME_1.0.dmg"), publishedImage);
}

// Whoever can write the catalog folder edits the records there: raises the
// serial or the expiry, or names another image, under the maker's signature;
// or leaves a record signed with a key of its own, another product's record,
// a link to a file of the maker's, a FIFO or no JSON at the record's name.
// Neither refresh nor the next release signs such a record again or takes
// its serial: each names the record, the catalog keeps what the attacker
// left, and nothing of the maker's is read into it. The untouched record
// beside it is refreshed all the same (serial + 1, expiry moved), and with
// the maker's record back the release goes through with the next serial.
TEST_F(CatalogAttackTest, AnEditedRecordIsSignedAgainNeitherByRefreshNorByARelease)
{
    KORVANE_REQUIRE_ROOT();
    ASSERT_EQ(Release("1.0").exitStatus, 0);
    ASSERT_EQ(RunProcess(ReleaseProgram(),
                         {ReleaseProgram(), "--key", DevelopmentKey(), "--catalog", catalog_,
                          "--sku", "BETA", "--version", "3.0", "--expires-in", "1h", payload_})
                  .exitStatus,
              0);
    const std::string record = RecordFile();
    const std::string genuine = ReadFile(record);
    const auto replaced = [&](const std::string& from, const std::string& to)
    {
        std::string text = genuine;
        const size_t at = text.find(from);
        return at == std::string::npos ? std::string() : text.replace(at, from.size(), to);
    };
    const std::string attackerKey = MakeSigningKey(folder_.Path(), "attacker");
    auto forged = CatalogRecord();
    forged.serial = 99;
    forged.expires += 365 * 86400;
    const std::string expires = Packages::FormatUtcTime(CatalogRecord().expires);
    const std::string later = Packages::FormatUtcTime(CatalogRecord().expires + 365 * 86400);

    // What the attacker writes at the record's name.
    const auto writes = [](const std::string& text)
    { return [text](const std::string& path) { return WriteFile(path, text), 0; }; };
    struct Case
    {
        std::string name;
        std::function<int(const std::string& path)> attack;
        std::string refusal;
    };
    const std::string notSigned = "was refused: it is not signed by a trusted key";
    const Case cases[] = {
        {"serial raised", writes(replaced("\\\"serial\\\":1,", "\\\"serial\\\":99,")), notSigned},
        {"expiry moved", writes(replaced(expires, later)), notSigned},
        {"another image named", writes(replaced("ACME_1.0.dmg", "BETA_3.0.dmg")), notSigned},
        {"signed with another key", writes(SignedReleaseRecord(forged, attackerKey)), notSigned},
        {"another product's record", writes(ReadFile(RecordFile("BETA"))),
         "was refused: its \"sku\" is BETA"},
        {"no JSON", writes("{\"signed\": "), "was refused: it is not JSON"},
        {"a link to the maker's file",
         [this](const std::string& path)
         { return symlink((secret_ + "/config.json").c_str(), path.c_str()); },
         "is not a file (a link, a FIFO or a folder)"},
        {"a FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0644); },
         "is not a file (a link, a FIFO or a folder)"},
    };
    chmod(folder_.Path().c_str(), 0755);
    chmod((catalog_ + "/soft").c_str(), 0777);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RunAsUser(kNobodyUid,
                            [&] { return unlink(record.c_str()) == 0 ? c.attack(record) : 1; }),
                  0);
        struct stat left
        {
        };
        ASSERT_EQ(lstat(record.c_str(), &left), 0);
        const std::string leftText = S_ISREG(left.st_mode) ? ReadFile(record) : "";
        const auto beta = CatalogRecord("BETA");

        const auto refreshed = RunProcess(
            ReleaseProgram(),
            {ReleaseProgram(), "refresh", "--key", DevelopmentKey(), "--catalog", catalog_}, {},
            kSeconds);
        EXPECT_EQ(refreshed.exitStatus, 1) << refreshed.out;
        EXPECT_NE(refreshed.err.find("korvane-release: not refreshed: the release record " +
                                     record + " (SKU ACME) " + c.refusal),
                  std::string::npos)
            << refreshed.err;
        struct stat after
        {
        };
        ASSERT_EQ(lstat(record.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, left.st_ino);
        EXPECT_EQ(S_ISREG(after.st_mode) ? ReadFile(record) : "", leftText);
        // The control beside it.
        const auto refreshedBeta = CatalogRecord("BETA");
        EXPECT_EQ(refreshedBeta.serial, beta.serial + 1);
        EXPECT_NEAR(static_cast<double>(refreshedBeta.expires),
                    static_cast<double>(std::time(nullptr) + 7 * 86400), 60.0);

        const auto catalog = Tree(catalog_);
        const auto released = ReleaseWithin("1.1");
        EXPECT_EQ(released.exitStatus, 1) << released.out;
        EXPECT_NE(released.err.find("korvane-release: the release record " + record +
                                    " (SKU ACME) " + c.refusal),
                  std::string::npos)
            << released.err;
        EXPECT_EQ(Tree(catalog_), catalog);
        EXPECT_EQ(Carrying(catalog_), std::vector<std::string>{});
        unlink(record.c_str());
        WriteFile(record, genuine);
    }

    const auto control = ReleaseWithin("1.1");
    EXPECT_EQ(control.exitStatus, 0) << control.err;
    EXPECT_EQ(CatalogRecord().serial, 2u);
    EXPECT_EQ(CatalogRecord().version, "1.1");
}

}  // namespace
}  // namespace Korvane::Test
