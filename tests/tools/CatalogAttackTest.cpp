// Whoever deploys a catalog (a deploy user, a sync job) may write its
// folders, but cannot read the maker's files: a link or a FIFO put in the
// catalog must not make korvane-release or the export read, keep or publish
// a file of the maker's (the key, a JSON file holding credentials), nor hold
// them forever. Each case ends with a control that goes through once the
// catalog is put right.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "ToolsTestSupport.h"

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

}  // namespace
}  // namespace Korvane::Test
