// The export publishes each product's release record where the updater
// derives its address from the description: the image's permalink and
// ".release". It reads every record back first, as the updater would, and
// refuses one the updater would refuse, naming the catalog, the SKU and the
// field; nginx serves the records for a minute, the images for a day.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <chrono>
#include <ctime>
#include <functional>
#include <sstream>
#include <thread>

#include "ToolsTestSupport.h"
#include "support/PackageSignatures.h"
#include "support/Requirements.h"
#include "support/Sandbox.h"

namespace Korvane::Test
{
namespace
{
namespace fs = boost::filesystem;

// The fixture releases ACME 1.0 and BETA 3.0 into one catalog, and Export runs the server program
// to turn that catalog into a site tree. One test follows the permalink in each exported reply to
// the record beside the image, also for a second catalog under an affinity. Another puts altered
// records in ACME's place, borrowing genuine values from BETA, and expects no site at all. The
// last starts nginx on an exported tree and fetches a record and its image over HTTP.
const char* const kBaseUrl = "http://127.0.0.1:8080";
// The refusal of a record signed by another key quotes this path, so the tests pass and expect the
// same string.
const char* const kCarriedKeys = KORVANE_BINARY_DIR "/libexec/korvane/package-keys.pem";

// Each test starts with two releases whose records are valid and with no site folder yet, which
// lets a test take the absence of site_ as proof that nothing was written.
class RecordExportTest : public KorvaneReleaseTest
{
protected:
    void SetUp() override
    {
        KorvaneReleaseTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test works on a catalog
        // that lacks a release.
        ASSERT_EQ(Release("1.0").exitStatus, 0);
        ASSERT_EQ(ReleaseOf("BETA", "3.0").exitStatus, 0);
        site_ = folder_ / "site";
    }

    // The extra arguments go after the fixed ones. The base URL ends up in the permalinks of the
    // replies, so a test that fetches from the site must pass the address it will really use.
    ProcessResult Export(std::vector<std::string> extra = {},
                         const std::string& baseUrl = kBaseUrl) const
    {
        std::vector<std::string> argv = {ServerProgram(), "export",     catalog_,
                                         site_,           "--base-url", baseUrl};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return RunProcess(ServerProgram(), argv, {}, 20);
    }

    // The permalink of the product's reply in the exported tree.
    std::string ExportedPermalink(const std::string& tree, const std::string& sku) const
    {
        boost::property_tree::ptree reply;
        std::istringstream text(ReadFile(tree + "/api/resources/soft/" + sku + "/mac/latest"));
        boost::property_tree::read_json(text, reply);
        // A property tree keeps the elements of a JSON array under empty keys, so the first
        // resource is taken by position. A reply without resources or permalink does not yield an
        // empty string for the latter: get throws.
        return reply.get_child("resources").front().second.get<std::string>("permalink");
    }

    std::string site_;
};

// The record lies at the address the updater derives from the reply's
// permalink, byte for byte the catalog's, listed in the export record; the
// reply stays as it was before records existed. An affinity catalog's
// record lies below its own tree, and a refreshed record replaces the last.
TEST_F(RecordExportTest, EachRecordLiesWhereTheUpdaterDerivesItsAddress)
{
    // This second catalog has the same SKU in another version, so a record published in the wrong
    // tree would differ from the one expected.
    const std::string ring = folder_ / "ring";
    ASSERT_EQ(
        RunProcess(ReleaseProgram(), {ReleaseProgram(), "--key", DevelopmentKey(), "--catalog",
                                      ring, "--sku", "ACME", "--version", "2.0", payload_})
            .exitStatus,
        0);
    const auto run = Export({"--trusted-keys", kCarriedKeys, "--affinity", "ring=" + ring});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // Every entry has its record here, so not even a warning may appear.
    EXPECT_EQ(run.err, "");
    const struct
    {
        std::string tree;
        std::string sku;
        std::string record;
        // The URL under which the tree is served: replacing base with tree in an address gives the
        // file on disk.
        std::string base;
    } cases[] = {
        {site_ + "/www", "ACME", RecordFile("ACME"), kBaseUrl},
        {site_ + "/www", "BETA", RecordFile("BETA"), kBaseUrl},
        {site_ + "/www/affinity/ring", "ACME", ring + "/soft/ACME.release",
         std::string(kBaseUrl) + "/affinity/ring"},
    };
    const std::string exportRecord = ReadFile(site_ + "/.korvane-export");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.tree + " " + c.sku);
        const std::string address = Packages::ReleaseRecordUrl(ExportedPermalink(c.tree, c.sku));
        // rfind from position 0 tests for a prefix. It is fatal because the next line cuts off
        // exactly that many characters.
        ASSERT_EQ(address.rfind(c.base + "/files/", 0), 0u) << address;
        const std::string file = c.tree + address.substr(c.base.size());
        EXPECT_EQ(ReadFile(file), ReadFile(c.record));
        // Paths are listed relative to the site, one to a line; the newline in the search keeps a
        // longer name from passing for this one.
        EXPECT_NE(exportRecord.find(fs::relative(file, site_).string() + "\n"), std::string::npos)
            << exportRecord;
    }

    // Without the record the reply is the same: it keeps its members and
    // gains none.
    const std::string reply = ReadFile(site_ + "/www/api/resources/soft/ACME/mac/latest");
    const std::string record = ReadFile(RecordFile());
    fs::remove(RecordFile());
    // The old site goes too, so that the record's absence below is the work of the new export and
    // not of a leftover tree.
    fs::remove_all(site_);
    // Without --trusted-keys a missing record brings only a warning and the export succeeds; with
    // them, the same catalog is refused, as the "no record" case of the next test shows.
    const auto without = Export();
    ASSERT_EQ(without.exitStatus, 0) << without.err;
    EXPECT_EQ(ReadFile(site_ + "/www/api/resources/soft/ACME/mac/latest"), reply);
    EXPECT_FALSE(fs::exists(site_ + "/www/files/ACME_1.0.dmg.release"));
    EXPECT_EQ(without.err, "resources-server: catalog " + catalog_ +
                               ": soft/ACME.json (SKU ACME): there is no release record "
                               "soft/ACME.release, and updaters refuse a release without one: "
                               "korvane-release record --sku ACME makes it\n");

    // The signed bytes are put back unchanged, so refresh goes on from serial 1 and signs serial
    // 2.
    WriteFile(RecordFile(), record);
    ASSERT_EQ(Refresh().exitStatus, 0);
    // The site is left standing this time, so this export has to replace what an earlier one
    // wrote.
    ASSERT_EQ(Export().exitStatus, 0);
    EXPECT_EQ(ReadFile(site_ + "/www/files/ACME_1.0.dmg.release"), ReadFile(RecordFile()));
    EXPECT_EQ(ReadRecordFile(site_ + "/www/files/ACME_1.0.dmg.release").serial, 2u);
}

// A record the updater would refuse closes the product for every user: the
// export refuses it instead, naming the catalog, the SKU and the field, and
// writes nothing; the genuine record goes through.
TEST_F(RecordExportTest, ARecordTheUpdaterWouldRefuseIsRefused)
{
    const std::string otherKey = MakeSigningKey(folder_.Path(), "other");
    const std::string genuine = ReadFile(RecordFile());
    const auto acme = CatalogRecord();
    const auto beta = CatalogRecord("BETA");
    // Works on a copy of ACME's record and signs it after the change, so with the default key the
    // signature is valid and only the edited field can be the reason for a refusal.
    const auto edited = [&](const std::function<void(Packages::ReleaseRecord&)>& edit,
                            const std::string& key = DevelopmentKey())
    {
        auto record = acme;
        edit(record);
        return SignedReleaseRecord(record, key);
    };
    // This file lies outside the catalog; the link case points the record at it, and an export
    // that followed the link would read a file that is not the catalog's.
    const std::string secret = folder_ / "secret.json";
    WriteFile(secret, R"({"token": "s3cr3t"})");
    // Cases about the record's contents add to the longer prefix below; those about a missing or
    // misplaced record use this one.
    const std::string where = "catalog " + catalog_ + ": soft/ACME.json (SKU ACME): ";
    const std::string record = where + "the release record soft/ACME.release ";

    struct Case
    {
        std::string name;
        std::function<void()> arrange;
        std::string message;
    };
    // The returned function holds its own copy of the text, because the string passed in is often
    // a temporary that is gone before the case runs. The records are thus signed while the table
    // is built, not when their turn comes.
    const auto writes = [this](const std::string& text)
    { return [this, text] { WriteFile(RecordFile(), text); }; };
    const Case cases[] = {
        {"another product's record", writes(ReadFile(RecordFile("BETA"))),
         record + "names the SKU BETA: \"sku\" must be ACME"},
        {"another version", writes(edited([](auto& r) { r.version = "0.9"; })),
         record + "names version 0.9, but the entry announces 1.0: \"version\" must be the "
                  "entry's"},
        {"another image", writes(edited([&](auto& r) { r.image = beta.image; })),
         record + "names the image BETA_3.0.dmg, not the entry's ACME_1.0.dmg"},
        {"another size", writes(edited([](auto& r) { r.image.size += 2048; })),
         record + "says the image has " + std::to_string(acme.image.size + 2048) +
             " bytes, but files/ACME_1.0.dmg has " + std::to_string(acme.image.size)},
        {"another digest", writes(edited([&](auto& r) { r.image.sha256 = beta.image.sha256; })),
         record + "gives another SHA-256 than that of files/ACME_1.0.dmg"},
        {"another package", writes(edited([&](auto& r) { r.package = beta.package; })),
         record + "does not name the package ACME_1.0.pkg beside the image as it is"},
        {"another package's name",
         writes(edited([&](auto& r) { r.package.name = beta.package.name; })),
         record + "does not name the package ACME_1.0.pkg beside the image as it is"},
        {"another package's size", writes(edited([&](auto& r) { r.package.size += 512; })),
         record + "does not name the package ACME_1.0.pkg beside the image as it is"},
        {"another package's digest",
         writes(edited([&](auto& r) { r.package.sha256 = beta.package.sha256; })),
         record + "does not name the package ACME_1.0.pkg beside the image as it is"},
        {"expired", writes(edited([](auto& r) { r.expires = std::time(nullptr) - 10; })),
         record + "expired at "},
        {"another key", writes(edited([](auto&) {}, otherKey)),
         record + "is not signed by a trusted key (the trusted keys " + kCarriedKeys + " (serial "},
        {"no JSON", writes("{\"signed\": "), record + "is not JSON"},
        {"a link to the maker's file",
         [&]
         {
             // The genuine record must go first, since a link cannot be created over an existing
             // name.
             fs::remove(RecordFile());
             fs::create_symlink(secret, RecordFile());
         },
         record + "is not a file (a link, a FIFO or a folder)"},
        {"a FIFO",
         [&]
         {
             fs::remove(RecordFile());
             // An export that opened this before checking its type would wait for a writer that
             // never comes.
             mkfifo(RecordFile().c_str(), 0644);
         },
         record + "is not a file (a link, a FIFO or a folder)"},
        {"no record", [&] { fs::remove(RecordFile()); },
         where + "there is no release record soft/ACME.release, and updaters refuse a release "
                 "without one: korvane-release record --sku ACME makes it; nothing was written"},
        {"a catalog file at the record's address",
         [&] { WriteFile(catalog_ + "/files/ACME_1.0.dmg.release", genuine); },
         where + "the catalog file files/ACME_1.0.dmg.release is at the address of the "
                 "product's release record, which is soft/ACME.release"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto run = Export({"--trusted-keys", kCarriedKeys});
        EXPECT_EQ(run.exitStatus, 1) << run.out;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // The check is for the folder itself, so a refusal must come before the first write; it
        // also means that the next case starts without a site.
        EXPECT_FALSE(fs::exists(site_));
        // The record may be a link or a FIFO at this point: writing to it would overwrite the
        // link's target or block for want of a reader.
        fs::remove(RecordFile());
        // Undoes the last case; for the others there is nothing to remove.
        fs::remove(catalog_ + "/files/ACME_1.0.dmg.release");
        WriteFile(RecordFile(), genuine);
    }

    // Without the trusted keys the export cannot tell whose signature a
    // record bears, and checks everything else.
    WriteFile(RecordFile(), edited([](auto&) {}, otherKey));
    EXPECT_EQ(Export().exitStatus, 0);
    fs::remove_all(site_);
    WriteFile(RecordFile(), edited([](auto& r) { r.version = "0.9"; }));
    // The signature is good, but the version is compared with the entry's whether or not keys were
    // given.
    EXPECT_EQ(Export().exitStatus, 1);

    WriteFile(RecordFile(), genuine);
    // The restored record goes through with the same options as the refused ones, so the refusals
    // were due to the altered records.
    const auto control = Export({"--trusted-keys", kCarriedKeys});
    EXPECT_EQ(control.exitStatus, 0) << control.err;
    EXPECT_EQ(ReadFile(site_ + "/www/files/ACME_1.0.dmg.release"), genuine);
}

// Lets the kernel choose a loopback port, reads back which one it was, and closes the socket so
// that nginx can bind the port.
unsigned short FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, which asks bind for any free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the size of the buffer and writes back the size of the address.
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    // The port is kept in network byte order, so it is converted before it goes into a URL.
    return ntohs(address.sin_port);
}

// What a CDN in front of nginx goes by: the record is JSON and lives a
// minute, since refresh signs it again and updaters refuse an expired one;
// the image beside it lives a day.
TEST_F(RecordExportTest, NginxServesTheRecordForAMinuteAndTheImageForADay)
{
    KORVANE_REQUIRE_PROGRAMS("/usr/sbin/nginx");
    const unsigned short port = FreePort();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The port must be chosen before the export, since the site is built for this base URL and the
    // fetches below go to the same port.
    ASSERT_EQ(Export({}, base).exitStatus, 0);
    chmod(folder_.Path().c_str(), 0755);  // nginx's workers read the tree
    // With -p, the relative names nginx.conf and error.log are taken below the site. "daemon off;"
    // keeps nginx in the foreground, so the process started here is the server itself and not a
    // parent that exits at once.
    ChildProcess nginx("/usr/sbin/nginx",
                       {"-p", site_, "-c", "nginx.conf", "-e", "error.log", "-g", "daemon off;"});
    // Each call opens a connection of its own. A failed connection throws a Poco exception, while
    // an HTTP error status is returned like any other reply.
    const auto fetch = [port](const std::string& uri)
    {
        Poco::Net::HTTPClientSession session("127.0.0.1", port);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri,
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::string body;
        Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
        return std::make_pair(response, body);
    };
    // The steady clock does not jump when the system time is set, so the wait stays at ten
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;)
    {
        try
        {
            // Any reply will do, even an error status: it shows that nginx accepts connections.
            fetch("/");
            break;
        }
        catch (const Poco::Exception&)
        {
            // Past the deadline this ends the test and prints nginx's error log, which may tell
            // why it did not start.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadFile(site_ + "/error.log");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    const std::string address =
        Packages::ReleaseRecordUrl(ExportedPermalink(site_ + "/www", "ACME"));
    // Fatal, because the fetch below strips the base from this address to get the path.
    ASSERT_EQ(address, base + "/files/ACME_1.0.dmg.release");
    const auto [record, recordBody] = fetch(address.substr(base.size()));
    EXPECT_EQ(record.getStatus(), 200);
    EXPECT_EQ(record.getContentType(), "application/json");
    EXPECT_EQ(record.get("Cache-Control", ""), "public, max-age=60");
    // The body must equal the catalog's file byte for byte, so nothing on the way through export
    // and nginx may reformat the signed record.
    EXPECT_EQ(recordBody, ReadFile(RecordFile()));
    const auto [image, imageBody] = fetch("/files/ACME_1.0.dmg");
    EXPECT_EQ(image.getStatus(), 200);
    EXPECT_EQ(image.getContentType(), "application/octet-stream");
    EXPECT_EQ(image.get("Cache-Control", ""), "public, max-age=86400");
    // Compared with the catalog's image rather than the site's copy, so this covers the export as
    // well as nginx.
    EXPECT_EQ(imageBody, ReadFile(catalog_ + "/files/ACME_1.0.dmg"));
}

}  // namespace
}  // namespace Korvane::Test
