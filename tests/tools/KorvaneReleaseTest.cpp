// korvane-release as a maker runs it: what it writes into the catalog, that
// the same inputs give the same bytes, and that every refusal comes before
// anything is written.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <thread>

#include "ToolsTestSupport.h"
#include "packages/PackageManifest.h"
#include "support/EntryNames.h"
#include "support/OtherUser.h"
#include "support/Requirements.h"
#include "support/TestSupport.h"

namespace Korvane::Test
{
namespace
{
namespace fs = boost::filesystem;
using boost::property_tree::ptree;

bool Verifies(const std::string& publicKeyFile, const std::string& message,
              const std::string& signature)
{
    FILE* file = fopen(publicKeyFile.c_str(), "r");
    if (!file)
        return false;
    EVP_PKEY* key = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
    fclose(file);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool verified =
        key && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return verified;
}

// Makes the file one folder at a time from folder's descriptor, so that its
// whole path may be longer than any path the kernel takes at once.
bool MakeFileBeneath(const std::string& folder, const std::string& relative,
                     const std::string& content)
{
    const int current = OpenParentMaking(folder, relative);
    if (current < 0)
        return false;
    const int file = openat(current, relative.substr(relative.rfind('/') + 1).c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    close(current);
    const bool written = file >= 0 && write(file, content.data(), content.size()) ==
                                          static_cast<ssize_t>(content.size());
    if (file >= 0)
        close(file);
    return written;
}

std::string Md5Of(const std::string& file)
{
    const auto run = RunProcess("/usr/bin/md5sum", {"/usr/bin/md5sum", file});
    return run.out.substr(0, 32);
}

TEST_F(KorvaneReleaseTest, WritesTheSignedPackageTheImageAndTheCatalogEntry)
{
    const auto run =
        Release("1.0", {"--name", "Acme Studio", "--uninstaller", "opt/Acme/uninstall.sh"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::string files = catalog_ + "/files/";
    for (const char* name : {"ACME_1.0.pkg", "ACME_1.0.pkg.sig", "ACME_1.0.dmg"})
        EXPECT_NE(run.out.find("wrote " + files + name), std::string::npos) << run.out;

    // The package: the manifest first, then the payload sorted, with one
    // owner and one time, and its signature beside it.
    const std::string package = ReadFile(files + "ACME_1.0.pkg");
    const auto entries = ReadArchive(files + "ACME_1.0.pkg");
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].path, "+MANIFEST");
    EXPECT_EQ(entries[0].type, static_cast<unsigned>(AE_IFREG));
    ptree manifest;
    std::istringstream manifestText(entries[0].content);
    boost::property_tree::read_json(manifestText, manifest);
    EXPECT_EQ(manifest.get<std::string>("sku"), "ACME");
    EXPECT_EQ(manifest.get<std::string>("version"), "1.0");
    EXPECT_EQ(manifest.get_child("uninstallers").front().second.data(), "opt/Acme/uninstall.sh");
    std::vector<std::string> paths;
    std::map<std::string, ReadBackEntry> byPath;
    for (size_t i = 1; i < entries.size(); ++i)
    {
        paths.push_back(entries[i].path);
        byPath[entries[i].path] = entries[i];
        EXPECT_EQ(entries[i].uid, 0) << entries[i].path;
        EXPECT_EQ(entries[i].gid, 0) << entries[i].path;
        EXPECT_EQ(entries[i].mtime, entries[0].mtime) << entries[i].path;
    }
    const std::vector<std::string> expectedPaths = {
        "opt/",          "opt/Acme/",         "opt/Acme/acme",         "opt/Acme/acme-latest",
        "opt/Acme/lib/", "opt/Acme/lib-link", "opt/Acme/lib/data.bin", "opt/Acme/uninstall.sh"};
    EXPECT_EQ(paths, expectedPaths);
    EXPECT_EQ(byPath["opt/Acme/acme"].permissions, 0755u);
    EXPECT_EQ(byPath["opt/Acme/acme"].content, "#!/bin/sh\necho acme\n");
    EXPECT_EQ(byPath["opt/Acme/lib/data.bin"].content, std::string(100000, 'd'));
    EXPECT_EQ(byPath["opt/Acme/acme-latest"].content, "acme");
    const std::string signature = ReadFile(files + "ACME_1.0.pkg.sig");
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_TRUE(Verifies(BuildPath("package-signing/development-public.pem"), package, signature));

    // The image holds exactly the package and its signature.
    std::map<std::string, std::string> onImage;
    for (const auto& entry : ReadArchive(files + "ACME_1.0.dmg"))
    {
        if (entry.type != AE_IFDIR)
            onImage[entry.path] = entry.content;
    }
    EXPECT_EQ(onImage, (std::map<std::string, std::string>{{"ACME_1.0.pkg", package},
                                                           {"ACME_1.0.pkg.sig", signature}}));

    // The entry names the image with its size and MD5.
    const ptree entry = CatalogEntry();
    EXPECT_EQ(entry.get<std::string>("product_sku"), "ACME");
    EXPECT_EQ(entry.get<std::string>("name"), "Acme Studio");
    EXPECT_EQ(entry.get<std::string>("version"), "1.0");
    EXPECT_EQ(entry.get<std::string>("permalink"), "ACME_1.0.dmg");
    EXPECT_EQ(entry.get<uintmax_t>("size"), fs::file_size(files + "ACME_1.0.dmg"));
    EXPECT_EQ(entry.get<std::string>("checksum"), Md5Of(files + "ACME_1.0.dmg"));

    // The next version replaces the entry's facts and keeps the maker's own,
    // but for the last release's notes.
    ptree edited = entry;
    edited.put("resources_site_link", "https://acme.example/studio");
    edited.put("release_notes_html", "<p>Faster.</p>");
    boost::property_tree::write_json(catalog_ + "/soft/ACME.json", edited);
    ASSERT_EQ(Release("1.1").exitStatus, 0);
    const ptree next = CatalogEntry();
    EXPECT_EQ(next.get<std::string>("version"), "1.1");
    EXPECT_EQ(next.get<std::string>("permalink"), "ACME_1.1.dmg");
    EXPECT_EQ(next.get<std::string>("checksum"), Md5Of(files + "ACME_1.1.dmg"));
    EXPECT_EQ(next.get<std::string>("name"), "Acme Studio");
    EXPECT_EQ(next.get<std::string>("resources_site_link"), "https://acme.example/studio");
    EXPECT_FALSE(next.get_optional<std::string>("release_notes_html"));
}

// A payload made under umask 000: the package carries the modes the installer
// gives (no write for group and others), and the maker is told so; a payload
// with usual modes gets no such line.
TEST_F(KorvaneReleaseTest, ModesWritableByOthersArePackagedWithoutThatWriteAndSaid)
{
    const auto usual = Release("1.0");
    ASSERT_EQ(usual.exitStatus, 0) << usual.err;
    EXPECT_EQ(usual.out.find("without write permission"), std::string::npos) << usual.out;

    for (const char* folder : {"/opt", "/opt/Acme", "/opt/Acme/lib"})
        chmod((payload_ + folder).c_str(), 0777);
    chmod((payload_ + "/opt/Acme/lib/data.bin").c_str(), 0664);
    chmod((payload_ + "/opt/Acme/uninstall.sh").c_str(), 0757);
    const auto loose = Release("1.1");
    ASSERT_EQ(loose.exitStatus, 0) << loose.err;
    EXPECT_NE(loose.out.find("packaged 5 entries without write permission for group and others, "
                             "as the installer gives them (opt: 0777 -> 0755)\n"),
              std::string::npos)
        << loose.out;
    std::map<std::string, unsigned> modes;
    for (const auto& entry : ReadArchive(catalog_ + "/files/ACME_1.1.pkg"))
        modes[entry.path] = entry.permissions;
    EXPECT_EQ(modes["opt/"], 0755u);
    EXPECT_EQ(modes["opt/Acme/lib/"], 0755u);
    EXPECT_EQ(modes["opt/Acme/lib/data.bin"], 0644u);
    EXPECT_EQ(modes["opt/Acme/uninstall.sh"], 0755u);
    EXPECT_EQ(modes["opt/Acme/acme"], 0755u);
}

// A mirror compares bytes. With SOURCE_DATE_EPOCH, the same inputs give the
// same files whatever the payload's owner and times, the time zone, or the
// clock (stepped back a year): every stamp is that moment. Without it, the
// entry records the release's moment, and publishing the same version again
// under a clock stepped back gives the same bytes too. The release record
// alone says when it was signed: its expiry counts from the clock (the one
// the tool sees, stepped back or not), never from SOURCE_DATE_EPOCH, and its
// serial grows; it names the same image and package.
TEST_F(KorvaneReleaseTest, TheSameInputsGiveTheSameBytesWhateverTheClock)
{
    KORVANE_REQUIRE_PROGRAMS("/usr/bin/faketime");
    const std::map<std::string, std::string> epoch = {{"SOURCE_DATE_EPOCH", "1700000000"}};
    const auto underFakeTime = [&](const std::string& version, std::vector<std::string> extra,
                                   std::map<std::string, std::string> environment)
    {
        // The clock alone: file times stay what the file system says.
        environment["NO_FAKE_STAT"] = "1";
        std::vector<std::string> argv = {"faketime",  "-f",     "-365d",   ReleaseProgram(),
                                         "--key",     DevelopmentKey(),    "--catalog",
                                         catalog_,    "--sku",  "ACME",    "--version",
                                         version};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(payload_);
        return RunProcess("/usr/bin/faketime", argv, environment);
    };

    const auto expectExpiresAWeekAfter = [](const Packages::ReleaseRecord& record, time_t now)
    { EXPECT_NEAR(record.expires, now + Packages::kDefaultRecordLifetimeSeconds, 60); };
    constexpr time_t kYear = 365 * 86400;

    ASSERT_EQ(Release("2.0", {}, epoch).exitStatus, 0);
    const auto first = TreeButRecords(catalog_);
    for (const auto& entry : ReadArchive(catalog_ + "/files/ACME_2.0.pkg"))
        EXPECT_EQ(entry.mtime, 1700000000) << entry.path;
    EXPECT_EQ(CatalogEntry().get<long long>("release_time"), 1700000000);
    const auto firstRecord = CatalogRecord();
    expectExpiresAWeekAfter(firstRecord, std::time(nullptr));
    EXPECT_EQ(firstRecord.serial, 1u);

    for (fs::recursive_directory_iterator it(payload_), end; it != end; ++it)
    {
        if (!fs::is_symlink(it->symlink_status()))
            fs::last_write_time(it->path(), std::time(nullptr) - 86400);
        lchown(it->path().c_str(), kNobodyUid, kNobodyUid);
    }
    fs::remove_all(catalog_);
    auto environment = epoch;
    environment["TZ"] = "Asia/Kolkata";
    const auto second = underFakeTime("2.0", {}, environment);
    ASSERT_EQ(second.exitStatus, 0) << second.err;
    EXPECT_EQ(TreeButRecords(catalog_), first);
    auto secondRecord = CatalogRecord();
    expectExpiresAWeekAfter(secondRecord, std::time(nullptr) - kYear);
    secondRecord.expires = firstRecord.expires;
    EXPECT_TRUE(secondRecord == firstRecord) << ReadFile(RecordFile());

    // Without the variable: now, recorded, and used again.
    ASSERT_EQ(Release("2.1").exitStatus, 0);
    const auto recorded = CatalogEntry().get<long long>("release_time");
    EXPECT_LE(std::abs(recorded - static_cast<long long>(std::time(nullptr))), 60);
    const auto published = TreeButRecords(catalog_);
    const auto publishedRecord = CatalogRecord();
    const auto again = underFakeTime("2.1", {"--allow-same"}, {});
    ASSERT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_EQ(TreeButRecords(catalog_), published);
    auto againRecord = CatalogRecord();
    expectExpiresAWeekAfter(againRecord, std::time(nullptr) - kYear);
    EXPECT_EQ(againRecord.serial, publishedRecord.serial + 1);
    againRecord.expires = publishedRecord.expires;
    againRecord.serial = publishedRecord.serial;
    EXPECT_TRUE(againRecord == publishedRecord) << ReadFile(RecordFile());

    const auto before = Tree(catalog_);
    const auto bad = Release("2.2", {}, {{"SOURCE_DATE_EPOCH", "yesterday"}});
    EXPECT_EQ(bad.exitStatus, 1);
    EXPECT_NE(bad.err.find("SOURCE_DATE_EPOCH=yesterday is not a number of seconds"),
              std::string::npos)
        << bad.err;
    EXPECT_EQ(Tree(catalog_), before);
}

// A published name never gets other bytes: with --allow-same, a changed
// payload is refused, the published files as they were. The same bytes
// again get their record signed again.
TEST_F(KorvaneReleaseTest, TheSameVersionAgainOnlyWithTheSameBytes)
{
    ASSERT_EQ(Release("1.0").exitStatus, 0);
    const auto publishedFiles = TreeButRecords(catalog_);
    ASSERT_EQ(Release("1.0", {"--allow-same"}).exitStatus, 0);
    EXPECT_EQ(TreeButRecords(catalog_), publishedFiles);
    EXPECT_EQ(CatalogRecord().serial, 2u);
    const auto published = Tree(catalog_);

    WriteFile(payload_ + "/opt/Acme/acme", "#!/bin/sh\necho changed\n");
    const auto changed = Release("1.0", {"--allow-same"});
    EXPECT_EQ(changed.exitStatus, 1);
    EXPECT_NE(changed.err.find("ACME 1.0 is already published with other bytes in " + catalog_ +
                               "/files/ACME_1.0.dmg"),
              std::string::npos)
        << changed.err;
    EXPECT_EQ(Tree(catalog_), published);
}

// A trusted key set of the given serial holding only a fresh key, not the
// development key the releases are signed with.
bool WriteKeySetOfAnotherKey(const std::string& file, int serial)
{
    const std::string key = file + ".private.pem";
    if (RunProcess("/usr/bin/openssl",
                   {"openssl", "genpkey", "-algorithm", "ed25519", "-out", key})
            .exitStatus != 0)
        return false;
    const auto publicHalf =
        RunProcess("/usr/bin/openssl", {"openssl", "pkey", "-in", key, "-pubout"});
    if (publicHalf.exitStatus != 0)
        return false;
    WriteFile(file, "Korvane-Key-Serial: " + std::to_string(serial) + "\n" + publicHalf.out);
    return true;
}

// The release is checked against the key set that the shipped updater
// carries: a key outside it is refused before anything is written, naming
// the set and its serial; the set the build carries takes it.
TEST_F(KorvaneReleaseTest, AKeyTheTrustedSetDoesNotHoldIsRefused)
{
    const std::string otherSet = folder_ / "other-keys.pem";
    ASSERT_TRUE(WriteKeySetOfAnotherKey(otherSet, 7));

    const auto refused = Release("1.0", {"--trusted-keys", otherSet});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.err.find("the key " + DevelopmentKey() +
                               " is not among the trusted keys of " + otherSet +
                               " (serial 7): an updater that carries them would refuse this "
                               "release; nothing was written"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(catalog_ + "/soft/ACME.json"));
    EXPECT_FALSE(fs::exists(catalog_ + "/files/ACME_1.0.dmg"));

    const std::string carried = KORVANE_BINARY_DIR "/libexec/korvane/package-keys.pem";
    const auto accepted = Release("1.0", {"--trusted-keys", carried});
    EXPECT_EQ(accepted.exitStatus, 0) << accepted.err;
}

// The export checks the catalog's releases against the key set too: one
// that the set would refuse stops the export before anything is written.
TEST_F(KorvaneReleaseTest, TheExportRefusesAReleaseTheTrustedSetWouldRefuse)
{
    ASSERT_EQ(Release("1.0").exitStatus, 0);
    const std::string otherSet = folder_ / "other-keys.pem";
    ASSERT_TRUE(WriteKeySetOfAnotherKey(otherSet, 3));
    const std::string site = folder_ / "site";
    const auto exportWith = [&](const std::string& keys)
    {
        return RunProcess(ServerProgram(),
                          {ServerProgram(), "export", catalog_, site, "--base-url",
                           "http://127.0.0.1:8080", "--trusted-keys", keys});
    };

    const auto refused = exportWith(otherSet);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.err.find("soft/ACME.json (SKU ACME): files/ACME_1.0.dmg: not signed by a "
                               "key of the trusted keys " +
                               otherSet + " (serial 3)"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(site + "/www"));

    fs::remove(catalog_ + "/files/ACME_1.0.pkg.sig");
    const auto unsigned_ = exportWith(KORVANE_BINARY_DIR "/libexec/korvane/package-keys.pem");
    EXPECT_EQ(unsigned_.exitStatus, 1);
    EXPECT_NE(unsigned_.err.find("no package and signature beside it"), std::string::npos)
        << unsigned_.err;

    ASSERT_EQ(Release("1.0", {"--allow-same"}).exitStatus, 0);
    const auto accepted = exportWith(KORVANE_BINARY_DIR "/libexec/korvane/package-keys.pem");
    EXPECT_EQ(accepted.exitStatus, 0) << accepted.err;
    EXPECT_TRUE(fs::exists(site + "/www"));
}

// A payload that would put something at the root of every machine needs
// saying so.
TEST_F(KorvaneReleaseTest, APayloadOutsideTheSystemsFoldersNeedsAtRoot)
{
    for (const char* stray : {"Acme/readme.txt", "readme.txt"})
    {
        SCOPED_TRACE(stray);
        const std::string path = payload_ + "/" + stray;
        fs::create_directories(fs::path(path).parent_path());
        WriteFile(path, "read me");
        const std::string top = std::string(stray).substr(0, std::string(stray).find('/'));
        const auto refused = Release("1.0");
        EXPECT_EQ(refused.exitStatus, 1);
        EXPECT_NE(refused.err.find("the payload puts " + top +
                                   " at the root of the install target (/" + top + ")"),
                  std::string::npos)
            << refused.err;
        EXPECT_FALSE(fs::exists(catalog_ + "/soft/ACME.json"));
        fs::remove_all(payload_ + "/" + top);
    }
    WriteFile(payload_ + "/readme.txt", "read me");
    const auto allowed = Release("1.0", {"--at-root"});
    EXPECT_EQ(allowed.exitStatus, 0) << allowed.err;
}

// The product page and the notes come from options; a new version without
// notes has none, and the maker is told.
TEST_F(KorvaneReleaseTest, NotesAndTheProductPageComeFromOptionsAndNeverCarryOverSilently)
{
    const std::string notes = folder_ / "notes.html";
    WriteFile(notes, "<p>Faster.</p>");
    auto run = Release("1.0", {"--notes", notes, "--product-page", "https://acme.example/"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(CatalogEntry().get<std::string>("release_notes_html"), "<p>Faster.</p>");
    EXPECT_EQ(CatalogEntry().get<std::string>("resources_site_link"), "https://acme.example/");

    run = Release("1.1");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_FALSE(CatalogEntry().get_optional<std::string>("release_notes_html"));
    EXPECT_EQ(CatalogEntry().get<std::string>("resources_site_link"), "https://acme.example/");
    EXPECT_NE(run.err.find("korvane-release: the release notes of 1.0 are not carried into 1.1 "
                           "(--notes FILE gives it notes of its own)"),
              std::string::npos)
        << run.err;
}

// A large payload says how far packing has come; a small one says nothing.
TEST_F(KorvaneReleaseTest, LargePayloadsReportProgress)
{
    auto run = Release("1.0");
    ASSERT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    fs::resize_file(payload_ + "/opt/Acme/lib/data.bin", 80ull << 20);
    run = Release("1.1");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    for (int tenth = 1; tenth <= 10; ++tenth)
        EXPECT_NE(run.err.find("korvane-release: packed " + std::to_string(tenth * 10) + "% of 80 "
                               "MiB\n"),
                  std::string::npos)
            << run.err;
}

// Each refusal comes before anything is written: the catalog is as it was.
TEST_F(KorvaneReleaseTest, RefusalsLeaveTheCatalogAsItWas)
{
    ASSERT_EQ(Release("1.1").exitStatus, 0);
    const auto published = Tree(catalog_);
    const std::string keys = folder_ / "keys";
    fs::create_directories(keys);
    const auto openssl = [](std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "/usr/bin/openssl");
        return RunProcess("/usr/bin/openssl", arguments).exitStatus;
    };
    ASSERT_EQ(openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                       keys + "/ec.pem"}),
              0);
    ASSERT_EQ(openssl({"pkey", "-in", DevelopmentKey(), "-pubout", "-out", keys + "/public.pem"}),
              0);

    struct Case
    {
        std::string name;
        std::function<void()> arrange;  // undone by the next case's fresh payload
        std::string version;
        std::vector<std::string> extra;
        std::string message;
        bool needsRoot = false;  // making a device file
    };
    const std::string acme = payload_ + "/opt/Acme";
    const Case cases[] = {
        {"older version",
         [] {},
         "0.9",
         {},
         "version 0.9 is not newer than 1.1, the catalog's current version of ACME"},
        {"same version", [] {}, "1.1", {}, "--allow-same"},
        {"unusable version", [] {}, "1.2-beta", {}, "not a version the updater can compare"},
        {"public key",
         [] {},
         "1.2",
         {"--key", keys + "/public.pem"},
         "cannot read a PEM private key"},
        {"EC key", [] {}, "1.2", {"--key", keys + "/ec.pem"}, "is not an Ed25519 key"},
        {"key a FIFO",
         [&] { mkfifo((keys + "/fifo.pem").c_str(), 0600); },
         "1.2",
         {"--key", keys + "/fifo.pem"},
         "cannot read a PEM private key from " + keys + "/fifo.pem"},
        {"device file",
         [&] { mknod((acme + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)); },
         "1.2",
         {},
         "entry \"opt/Acme/null\" is a device node; packages hold only files",
         true},
        {"FIFO",
         [&] { mkfifo((acme + "/pipe").c_str(), 0644); },
         "1.2",
         {},
         "entry \"opt/Acme/pipe\" is a FIFO; packages hold only files"},
        {"hard link",
         [&] { fs::create_hard_link(acme + "/acme", acme + "/acme-too"); },
         "1.2",
         {},
         "entry \"opt/Acme/acme\" is a hard link; packages hold no hard links"},
        {"absolute link",
         [&] { fs::create_symlink("/etc/passwd", acme + "/passwd"); },
         "1.2",
         {},
         "entry \"opt/Acme/passwd\" links outside the target (to /etc/passwd); make it relative"},
        {"link climbing out",
         [&] { fs::create_symlink("../../../etc", acme + "/etc"); },
         "1.2",
         {},
         "entry \"opt/Acme/etc\" links outside the target; make it relative"},
        {"link out through another link",
         [&]
         {
             fs::create_symlink(".", payload_ + "/a");
             fs::create_symlink("a/..", payload_ + "/b");
         },
         "1.2",
         {},
         "entry \"b\" links outside the target; make it relative"},
        {"uninstaller outside the payload",
         [] {},
         "1.2",
         {"--uninstaller", "opt/Acme/missing.sh"},
         "uninstaller opt/Acme/missing.sh is not a file of the payload"},
    };
    bool leftOut = false;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !IsRoot())
        {
            leftOut = true;
            continue;
        }
        c.arrange();
        std::vector<std::string> extra = c.extra;
        std::vector<std::string> argv = {ReleaseProgram(), "--key",     DevelopmentKey(),
                                         "--catalog",      catalog_,    "--sku",
                                         "ACME",           "--version", c.version};
        argv.insert(argv.end(), extra.begin(), extra.end());  // a later --key wins
        argv.push_back(payload_);
        const auto run = RunProcess(ReleaseProgram(), argv);
        EXPECT_EQ(run.exitStatus, 1) << run.out;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(Tree(catalog_), published);
        for (const char* extraFile : {"/null", "/pipe", "/acme-too", "/passwd", "/etc"})
            fs::remove(acme + extraFile);
        fs::remove(payload_ + "/a");
        fs::remove(payload_ + "/b");
    }
    if (leftOut)
        GTEST_SKIP() << "needs root to make a device file; every other refusal was checked";
}

// The catalog belongs to someone else: nothing is written, and the reason
// says which folder.
TEST_F(KorvaneReleaseTest, AnUnwritableCatalogIsRefused)
{
    // The message, from a catalog that cannot be a folder.
    const std::string blocked = folder_ / "blocked";
    WriteFile(blocked, "a file where the catalog should be");
    const auto run =
        RunProcess(ReleaseProgram(), {ReleaseProgram(), "--key", DevelopmentKey(), "--catalog", blocked, "--sku",
                               "ACME", "--version", "1.0", payload_});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("the catalog folder " + blocked + "/soft is not writable"),
              std::string::npos)
        << run.err;

    KORVANE_REQUIRE_ROOT();
    ASSERT_EQ(Release("1.0").exitStatus, 0);
    const auto published = Tree(catalog_);
    // What the other user needs to read: the key and the payload.
    const std::string key = folder_ / "key.pem";
    fs::copy_file(DevelopmentKey(), key);
    chmod(key.c_str(), 0644);
    chmod(folder_.Path().c_str(), 0755);
    const std::string program = ReleaseProgram();
    const std::string catalog = catalog_;
    const std::string payload = payload_;
    const int status = RunAsUser(kNobodyUid,
                                 [&]
                                 {
                                     const int devNull = open("/dev/null", O_WRONLY);
                                     dup2(devNull, STDOUT_FILENO);
                                     dup2(devNull, STDERR_FILENO);
                                     execl(program.c_str(), program.c_str(), "--key", key.c_str(),
                                           "--catalog", catalog.c_str(), "--sku", "ACME",
                                           "--version", "1.1", payload.c_str(), nullptr);
                                     return 127;
                                 });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(Tree(catalog_), published);
}

// A payload name no receipt could list or no system could hold is refused
// before anything is written, with one line naming the first such entry of
// the walk (a folder on the way when the path grows too long); a long name
// within every bound is packaged. A component over NAME_MAX cannot exist on
// Linux, so only the package tools meet that one.
TEST_F(KorvaneReleaseTest, PayloadNamesBeyondTheRuleAreRefusedBeforeAnythingIsWritten)
{
    ASSERT_EQ(Release("1.1").exitStatus, 0);
    const auto published = Tree(catalog_);
    for (const auto& refused : RefusedEntryNames())
    {
        if (!refused.onDisk)
            continue;
        SCOPED_TRACE(refused.label);
        ASSERT_TRUE(MakeFileBeneath(payload_, refused.name, "x"));
        const size_t over = refused.name.find('/', Packages::kMaxEntryNameBytes);
        const std::string first = refused.name.substr(0, over);
        const auto run = Release("1.2");
        EXPECT_EQ(run.exitStatus, 1) << run.out;
        EXPECT_EQ(run.err, "korvane-release: entry \"" + Packages::ShownEntryName(first) +
                               "\" cannot be installed: " + refused.fault + "; rename it\n");
        EXPECT_EQ(Tree(catalog_), published);
        const std::string top = refused.name.substr(0, refused.name.find('/', 4));
        EXPECT_EQ(RunProcess("/bin/rm", {"/bin/rm", "-rf", payload_ + "/" + top}).exitStatus, 0);
    }

    const std::string legal = LongLegalEntryName();
    ASSERT_TRUE(MakeFileBeneath(payload_, legal, "long"));
    const auto run = Release("1.2");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    std::map<std::string, std::string> packaged;
    for (const auto& entry : ReadArchive(catalog_ + "/files/ACME_1.2.pkg"))
        packaged[entry.path] = entry.content;
    EXPECT_EQ(packaged[legal], "long");
}

// The SKU and the version keep their own characters in the names: SKU
// SYNTH_2 at 1.0 and SKU SYNTH at 2.1.0 once both became SYNTH_2_1_0, and the
// second release replaced the first product's image. A catalog whose entries
// name files the old way is published into as it is.
TEST_F(KorvaneReleaseTest, NoTwoReleasesShareAName)
{
    ASSERT_EQ(ReleaseOf("SYNTH_2", "1.0").exitStatus, 0);
    const auto first = Tree(catalog_ + "/files");
    EXPECT_EQ(first.size(), 3u);
    const auto second = ReleaseOf("SYNTH", "2.1.0");
    ASSERT_EQ(second.exitStatus, 0) << second.err;

    auto files = Tree(catalog_ + "/files");
    for (const auto& [name, content] : first)
        EXPECT_EQ(files[name], content) << name << " of SYNTH_2 1.0 was replaced";
    const std::map<std::string, std::string> products = {{"SYNTH_2", "SYNTH_2_1.0"},
                                                         {"SYNTH", "SYNTH_2.1.0"}};
    for (const auto& [sku, base] : products)
    {
        SCOPED_TRACE(sku);
        EXPECT_EQ(CatalogEntry(sku).get<std::string>("permalink"), base + ".dmg");
        std::string packaged;
        for (const auto& entry : ReadArchive(catalog_ + "/files/" + base + ".dmg"))
            if (entry.path == base + ".pkg")
                packaged = entry.content;
        EXPECT_EQ(packaged, files[base + ".pkg"]);
        const auto package = ReadArchive(catalog_ + "/files/" + base + ".pkg");
        ASSERT_FALSE(package.empty());
        ptree manifest;
        std::istringstream manifestText(package[0].content);
        boost::property_tree::read_json(manifestText, manifest);
        EXPECT_EQ(manifest.get<std::string>("sku"), sku);
    }

    // An entry from before, naming its image the old way: the next release
    // reads it, keeps the maker's members and leaves the old files alone.
    for (const char* extension : {".dmg", ".pkg", ".pkg.sig"})
        fs::rename(catalog_ + "/files/SYNTH_2.1.0" + extension,
                   catalog_ + "/files/SYNTH_2_1_0" + extension);
    ptree old = CatalogEntry("SYNTH");
    old.put("permalink", "SYNTH_2_1_0.dmg");
    old.put("resources_site_link", "https://synth.example/");
    boost::property_tree::write_json(catalog_ + "/soft/SYNTH.json", old);
    const auto before = Tree(catalog_ + "/files");
    const auto next = ReleaseOf("SYNTH", "2.2");
    ASSERT_EQ(next.exitStatus, 0) << next.err;
    EXPECT_EQ(CatalogEntry("SYNTH").get<std::string>("permalink"), "SYNTH_2.2.dmg");
    EXPECT_EQ(CatalogEntry("SYNTH").get<std::string>("resources_site_link"),
              "https://synth.example/");
    files = Tree(catalog_ + "/files");
    for (const auto& [name, content] : before)
        EXPECT_EQ(files[name], content) << name;
    EXPECT_EQ(files.size(), before.size() + 3);
}

// A file of the release that another entry of the catalog names (written
// by hand, or copied from another catalog) is refused with one line naming
// both releases, and nothing is written; without that entry the same release
// goes through.
TEST_F(KorvaneReleaseTest, AFileThatAnotherEntryNamesIsNeverReplaced)
{
    ASSERT_EQ(ReleaseOf("SYNTH_2", "1.0").exitStatus, 0);
    struct Case
    {
        std::string entryFile;
        std::string entry;
        std::string line;
    };
    const Case cases[] = {
        {"soft/OTHER.json",
         R"({"product_sku": "OTHER", "version": "3.0", "permalink": "SYNTH_2.1.0.dmg"})",
         "SYNTH 2.1.0 would write files/SYNTH_2.1.0.dmg, which the catalog entry "
         "soft/OTHER.json (OTHER 3.0) already names; nothing was written"},
        {"soft/OTHER.json",
         R"({"product_sku": "OTHER", "version": "3.0", "permalink": "other.dmg",)"
         R"( "components": [{"kind": "k", "hash": "h", "permalink": "SYNTH_2.1.0.pkg.sig"}]})",
         "SYNTH 2.1.0 would write files/SYNTH_2.1.0.pkg.sig, which the catalog entry "
         "soft/OTHER.json (OTHER 3.0) already names; nothing was written"},
        {"plugins/EXTRA.json",
         R"({"product_sku": "EXTRA", "version": "1.5", "permalink": "SYNTH_2.1.0.pkg"})",
         "SYNTH 2.1.0 would write files/SYNTH_2.1.0.pkg, which the catalog entry "
         "plugins/EXTRA.json (EXTRA 1.5) already names; nothing was written"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.entryFile + " " + c.entry);
        fs::create_directories(fs::path(catalog_ + "/" + c.entryFile).parent_path());
        WriteFile(catalog_ + "/" + c.entryFile, c.entry);
        const auto catalog = Tree(catalog_);
        const auto refused = ReleaseOf("SYNTH", "2.1.0");
        EXPECT_EQ(refused.exitStatus, 1) << refused.out;
        EXPECT_EQ(refused.err, "korvane-release: " + c.line + "\n");
        EXPECT_EQ(Tree(catalog_), catalog);
        fs::remove(catalog_ + "/" + c.entryFile);
    }
    const auto published = ReleaseOf("SYNTH", "2.1.0");
    EXPECT_EQ(published.exitStatus, 0) << published.err;
}

}  // namespace
}  // namespace Korvane::Test
