// The static export of a catalog: every reply file must be byte for byte what
// the running server answers for the same request, so that a maker can move
// from the server to any web server or CDN without the updaters noticing.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <map>
#include <sstream>

#include "NetworkTestSupport.h"
#include "network/HttpTransfer.h"
#include "support/Requirements.h"

namespace Korvane::Test
{
namespace
{
namespace fs = boost::filesystem;
using UpdateManager::HttpTransfer;

std::string ServerProgram()
{
    return BuildPath("tools/resources-server/resources-server");
}

ProcessResult Export(const std::vector<std::string>& arguments)
{
    // The list must open with the program's own path, because RunProcess takes the path and the
    // whole argument vector separately. Callers pass just what follows the word export, such as
    // the catalog, the output folder and the options.
    std::vector<std::string> argv = {ServerProgram(), "export"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProcess(ServerProgram(), argv);
}

// Opens a fresh transfer for each call, so no state carries over between requests. A reply that
// was not accepted gives an empty string and no error, so a caller that needs a real answer has to
// check for that itself.
std::string Get(const std::string& url, const std::map<std::string, std::string>& headers = {})
{
    HttpTransfer transfer;
    transfer.Open(url, headers);
    std::ostringstream body;
    if (transfer.Accepted())
        transfer.ReadBody(body);
    return body.str();
}

// Every file below folder, by relative path.
std::map<std::string, std::string> Tree(const std::string& folder)
{
    std::map<std::string, std::string> files;
    // The default-constructed iterator marks the end. Folders are walked but not recorded, so an
    // empty folder leaves no trace in the map and has to be checked for separately.
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
        if (fs::is_regular_file(it->path()))
            files[fs::relative(it->path(), folder).string()] = ReadFile(it->path().string());
    return files;
}

// Sets up two catalogs and one running server. The main catalog gains a product with components,
// and a second catalog in the staging folder describes ABC differently for one affinity ring.
// Tests hand the same two folders to the export and then compare its output with the server or
// with the content written here.
class StaticExportTest : public ServerFixture
{
protected:
    void SetUp() override
    {
        // The base set-up comes first, since CatalogFile and folder_ are used straight after it.
        ServerFixture::SetUp();
        fs::create_directories(CatalogFile("files/parts"));
        // The space in the name is deliberate: the file has to keep it on the way into the export.
        // MakeContent is called again with the same two arguments wherever the content is checked,
        // so both calls must change together.
        WriteFile(CatalogFile("files/parts/piece one.zip"), MakeContent(5000, 3));
        WriteFile(CatalogFile("files/setup.dmg.sig"), std::string(64, 's'));
        // One component names a file inside the catalog and gives neither size nor checksum. The
        // other points to an outside address and states both itself, so a single description
        // covers both kinds of component.
        WriteFile(
            CatalogFile("soft/MULTI.json"),
            R"({"product_sku": "MULTI", "version": "1.0", "permalink": "setup.dmg",)"
            R"( "resources_site_link": "https://example.com/multi",)"
            R"( "components": [{"kind": "one", "hash": "h1", "permalink": "parts/piece one.zip"},)"
            R"( {"kind": "far", "hash": "h2", "size": 10, "checksum": "c2",)"
            R"( "permalink": "https://cdn.example/far.zip"}]})");
        staging_ = *folder_ / "staging";
        fs::create_directories(staging_ + "/soft");
        fs::create_directories(staging_ + "/files");
        WriteFile(staging_ + "/files/beta.dmg", MakeContent(7000, 9));
        // ABC gets its own version and installer here, so a reply taken from the wrong catalog
        // differs from the right one in its text.
        WriteFile(staging_ + "/soft/ABC.json",
                  R"({"product_sku": "ABC", "version": "3.0.1", "permalink": "beta.dmg",)"
                  R"( "resources_site_link": "https://example.com/abc"})");
        // The ring name and folder must match the --affinity argument of the first test, or the
        // server and the export would describe different catalogs.
        Tools::ServerOptions options;
        options.affinityCatalogs = {{"beta-ring-01", staging_}};
        StartServer(options);
    }

    std::string Exported(const std::string& output, const std::string& relative) const
    {
        // Everything the web server hands out lies below www; nginx.conf stands beside it and is
        // read directly by the tests.
        return ReadFile(output + "/www/" + relative);
    }

    // Root of the affinity catalog, with soft and files below it. It has its value once SetUp has
    // run.
    std::string staging_;
};

TEST_F(StaticExportTest, EveryReplyIsWhatTheServerAnswers)
{
    const std::string output = *folder_ / "export";
    // The export gets the running server's own address, because replies name addresses and could
    // not match byte for byte with another one. The slash added at the end must make no difference
    // to the result.
    const auto run = Export({catalog_, output, "--base-url", server_->BaseUrl() + "/", "--affinity",
                             "beta-ring-01=" + staging_});
    ASSERT_EQ(run.exitStatus, 0) << run.err;

    const std::string base = server_->BaseUrl() + "/api/resources/";
    struct Case
    {
        std::string request;  // below /api/resources/
        // Sent as the Kor-Affinity header; when empty, no header is sent at all.
        std::string affinity;
        std::string file;  // below www/
    };
    // The file names carry no query, so the architecture parameter plays no part in choosing the
    // file. An unknown product is answered by the one file api/none.json, and a ring without a
    // catalog of its own, such as another-ring, gets the same file as a request without the
    // header.
    const Case cases[] = {
        {"soft/ABC/mac/latest?architecture=intel", "", "api/resources/soft/ABC/mac/latest"},
        {"soft/ABC/macARM/latest?architecture=ARM", "", "api/resources/soft/ABC/macARM/latest"},
        {"soft/ABC/latest", "", "api/resources/soft/ABC/latest"},
        {"soft/MULTI/mac/latest?architecture=ARM", "", "api/resources/soft/MULTI/mac/latest"},
        {"soft/NOPE/mac/latest", "", "api/none.json"},
        {"soft/ABC/mac/latest?architecture=intel", "beta-ring-01",
         "affinity/beta-ring-01/api/resources/soft/ABC/mac/latest"},
        {"soft/ABC/mac/latest", "another-ring", "api/resources/soft/ABC/mac/latest"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.request + " " + c.affinity);
        std::map<std::string, std::string> headers;
        if (!c.affinity.empty())
            headers["Kor-Affinity"] = c.affinity;
        const std::string answer = Get(base + c.request, headers);
        // Get returns an empty string for a request that was not accepted, so this stops a failed
        // request from being compared as though it were a reply.
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(Exported(output, c.file), answer);
    }

    // The files themselves, signatures beside them, at the addresses the
    // replies name.
    EXPECT_EQ(Exported(output, "files/setup.dmg"), installer_);
    EXPECT_EQ(Exported(output, "files/setup.dmg.sig"), std::string(64, 's'));
    EXPECT_EQ(Exported(output, "files/parts/piece one.zip"), MakeContent(5000, 3));
    EXPECT_EQ(Exported(output, "affinity/beta-ring-01/files/beta.dmg"), MakeContent(7000, 9));
    const std::string conf = ReadFile(output + "/nginx.conf");
    // The tilde makes nginx read the key as a case-sensitive regular expression, and the anchors
    // at both ends keep a longer ring name, such as beta-ring-011, from matching it.
    EXPECT_NE(conf.find("\"~^beta-ring-01$\" /affinity/beta-ring-01;"), std::string::npos) << conf;
    // No --listen was given, so the address and port have to come from the base URL.
    EXPECT_NE(conf.find("listen 127.0.0.1:" + std::to_string(server_->Port()) + ";"),
              std::string::npos)
        << conf;
}

// What nginx, the maker and the CDN keep in the output folder beside the
// tree: certificates, logs, the pid file, notes of the maker's own.
const std::map<std::string, std::string> kMakersFiles = {
    {"tls/certificate.pem", "certificate"},
    {"tls/private-key.pem", "key"},
    {"error.log", "nginx's errors"},
    {"access.log", "nginx's requests"},
    {"nginx.pid", "4242\n"},
    {"www/robots.txt", "User-agent: *"},
};

// Takes a snapshot after the first export, strikes from it what should disappear, and compares the
// rest with the tree after each later export. Anything wrongly deleted, altered or added shows up
// as a difference between the two maps.
TEST_F(StaticExportTest, ExportingAgainReplacesOnlyWhatTheExportWrote)
{
    const std::string output = *folder_ / "export";
    for (const auto& [file, content] : kMakersFiles)
    {
        // These files are there before the first export, so the export also has to accept an
        // output folder that is not empty.
        fs::create_directories(fs::path(output + "/" + file).parent_path());
        WriteFile(output + "/" + file, content);
    }
    const std::string base = "http://127.0.0.1:8080";
    ASSERT_EQ(Export({catalog_, output, "--base-url", base}).exitStatus, 0);
    const auto first = Tree(output);
    // Without this check, a first export that never wrote MULTI would let the later check of its
    // removal pass for no reason.
    ASSERT_EQ(first.count("www/api/resources/soft/MULTI/mac/latest"), 1u);

    // The next export no longer has MULTI: its replies and its part go, and
    // nothing else changes.
    fs::remove(CatalogFile("soft/MULTI.json"));
    fs::remove_all(CatalogFile("files/parts"));
    const auto second = Export({catalog_, output, "--base-url", base});
    ASSERT_EQ(second.exitStatus, 0) << second.err;
    auto expected = first;
    // erase returns the iterator after the removed entry, so the loop advances exactly once on
    // either branch. For example, www/files/parts/piece one.zip is struck out by "parts/" and the
    // replies for MULTI by the product name.
    for (auto it = expected.begin(); it != expected.end();)
        it = it->first.find("MULTI") != std::string::npos ||
                     it->first.find("parts/") != std::string::npos
                 ? expected.erase(it)
                 : std::next(it);
    // Taken out of both sides of the comparison, so its content may differ from one export to the
    // next.
    expected.erase(".korvane-export");
    auto after = Tree(output);
    after.erase(".korvane-export");
    EXPECT_EQ(after, expected);
    // The snapshot was taken after the first export and would hide any damage done by that one.
    // Here the files are compared with what was written before it.
    for (const auto& [file, content] : kMakersFiles)
        EXPECT_EQ(ReadFile(output + "/" + file), content) << file;
    // Tree lists regular files alone, so a folder left empty would go unnoticed in the comparison
    // above.
    EXPECT_FALSE(fs::exists(output + "/www/files/parts")) << "an emptied folder stays behind";

    // Exporting the same catalog again gives the same tree, byte for byte.
    ASSERT_EQ(Export({catalog_, output, "--base-url", base}).exitStatus, 0);
    // expected already lacks .korvane-export, so it has to be removed from this side too.
    auto again = Tree(output);
    again.erase(".korvane-export");
    EXPECT_EQ(again, expected);
}

// Exports into output with links planted at the temporary names of a reply
// file and a copied file, and says what went wrong: the files must arrive
// whole and no link may be written through.
std::string ExportAndCheck(const std::string& catalog, const std::string& output,
                           const std::string& victim, const std::string& installer,
                           bool otherFileSystem)
{
    struct stat source
    {
    }, folder{};
    // Makes sure the case really tests what it claims. Differing device numbers mean two file
    // systems: if both are the same while otherFileSystem is true, the comparison gives false !=
    // true and the function returns early with a message.
    if (stat((catalog + "/files/setup.dmg").c_str(), &source) != 0 ||
        stat(output.c_str(), &folder) != 0 || (source.st_dev != folder.st_dev) != otherFileSystem)
        return "the output is not where the test wants it";
    // Both links lead to this file, and its text is compared at the end, so a write through either
    // of them is noticed. Writing it anew also lets the caller use one victim for several runs.
    WriteFile(victim, "the maker's own file");
    fs::create_directories(output + "/www/files");
    // A temporary name is a dot, the final name and .korvane-new, in the same folder as the final
    // file. These strings must follow the names the export uses, or the links would lie where
    // nothing is written and the check would prove nothing.
    symlink(victim.c_str(), (output + "/.nginx.conf.korvane-new").c_str());
    symlink(victim.c_str(), (output + "/www/files/.setup.dmg.korvane-new").c_str());
    const auto run = Export({catalog, output, "--base-url", "http://127.0.0.1:8080"});
    if (run.exitStatus != 0)
        return "the export failed: " + run.err;
    if (ReadFile(output + "/www/files/setup.dmg") != installer ||
        ReadFile(output + "/www/files/parts/piece one.zip") != MakeContent(5000, 3))
        return "a file of the catalog arrived damaged";
    // Catches the other way a planted link can do harm: renaming it into place would leave the
    // victim untouched but make the final name a link to it.
    if (fs::is_symlink(output + "/nginx.conf") || fs::is_symlink(output + "/www/files/setup.dmg") ||
        ReadFile(output + "/nginx.conf").find("listen") == std::string::npos)
        return "nginx.conf or setup.dmg is not the export's own file";
    if (ReadFile(victim) != "the maker's own file")
        return "the export wrote through a link at a temporary name";
    // An empty string means that every check passed; callers compare the result with "" so that a
    // failure prints the reason.
    return {};
}

// Makers who keep the site on a partition of its own: the catalog lies on
// another file system than the output folder.
TEST_F(StaticExportTest, WritesOntoAnotherFileSystem)
{
    KORVANE_REQUIRE_ROOT();
    const std::string victim = *folder_ / "victim";
    const std::string sameSystem = *folder_ / "export";
    // ExportAndCheck calls stat on the output folder before it creates anything, so the folder has
    // to exist by then.
    fs::create_directories(sameSystem);
    EXPECT_EQ(ExportAndCheck(catalog_, sameSystem, victim, installer_, false), "");

    const std::string output = *folder_ / "site";
    // The victim stays outside the site folder, so here the planted links lead from one file
    // system to the other. Passing true makes the helper confirm that the two really differ.
    EXPECT_EQ(
        OnOwnFileSystem(output,
                        [&] { return ExportAndCheck(catalog_, output, victim, installer_, true); }),
        "");
}

TEST_F(StaticExportTest, AFileThatNoExportWroteIsNeverReplaced)
{
    const std::string output = *folder_ / "export";
    fs::create_directories(output);
    WriteFile(output + "/nginx.conf", "the maker's own configuration");
    const auto refused = Export({catalog_, output, "--base-url", "http://127.0.0.1:8080"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.err.find("holds nginx.conf, which no export wrote"), std::string::npos)
        << refused.err;
    // Comparing the whole tree shows two things at once: the configuration kept its text, and the
    // refused export left no other file beside it.
    EXPECT_EQ(
        Tree(output),
        (std::map<std::string, std::string>{{"nginx.conf", "the maker's own configuration"}}));
}

TEST_F(StaticExportTest, TheBaseUrlIsRequiredAndTheListenAddressChecked)
{
    const auto missing = Export({catalog_, *folder_ / "out"});
    // A missing option ends with status 2, whereas an option with an unusable value, as in the
    // loop below, ends with status 1.
    EXPECT_EQ(missing.exitStatus, 2);
    EXPECT_NE(missing.err.find("--base-url"), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(*folder_ / "out"));

    // One address with another scheme, one carrying a query, and one that is no URL at all.
    for (const char* url : {"ftp://example.com", "https://example.com/?q=1", "not an address"})
    {
        const auto bad = Export({catalog_, *folder_ / "bad", "--base-url", url});
        EXPECT_EQ(bad.exitStatus, 1) << url;
        EXPECT_NE(bad.err.find("--base-url"), std::string::npos) << bad.err;
    }

    struct Case
    {
        std::string listen;
        std::string line;  // expected in nginx.conf; empty: refused
    };
    // An empty listen leaves the option out, and the https base URL then yields port 443 with ssl.
    // Of the refused values, the first would end the listen directive at its semicolon and add a
    // second directive to nginx.conf, 70000 lies above the highest port, 65535, and the last has a
    // colon but no port.
    const Case cases[] = {
        {"", "listen 443 ssl;"},
        {"8080", "listen 8080;"},
        {"0.0.0.0:8443 ssl", "listen 0.0.0.0:8443 ssl;"},
        {"[::]:443 ssl", "listen [::]:443 ssl;"},
        {"80; include /etc/passwd", ""},
        {"70000", ""},
        {"host:", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.listen);
        const std::string output = *folder_ / "listen";
        // The rows share one output folder, so what an accepted row wrote must go before a refused
        // row can show that nothing was created.
        fs::remove_all(output);
        std::vector<std::string> arguments = {catalog_, output, "--base-url",
                                              "https://updates.example.com"};
        if (!c.listen.empty())
            arguments.insert(arguments.end(), {"--listen", c.listen});
        const auto run = Export(arguments);
        if (c.line.empty())
        {
            EXPECT_EQ(run.exitStatus, 1);
            EXPECT_NE(run.err.find("--listen"), std::string::npos) << run.err;
            EXPECT_FALSE(fs::exists(output));
            continue;
        }
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        const std::string conf = ReadFile(output + "/nginx.conf");
        EXPECT_NE(conf.find(c.line), std::string::npos) << conf;
        // The certificate line is expected exactly when the listen line ends in ssl, not whenever
        // the base URL is https. "listen 8080;" therefore goes without it, although the address
        // given is https in each row.
        const bool tls = c.line.find(" ssl;") != std::string::npos;
        EXPECT_EQ(conf.find("ssl_certificate tls/certificate.pem;") != std::string::npos, tls);
    }
}

// Each catalog here is one the updater would refuse, or whose reply would
// make it throw the download away; the export refuses it, naming the
// product and the field, and writes nothing.
TEST_F(StaticExportTest, ACatalogTheUpdaterWouldRefuseIsRefusedNamingTheFault)
{
    const std::string size = std::to_string(InstallerSize);
    struct Case
    {
        std::string name;
        std::string description;  // of BROKEN, whose installer is setup.dmg
        std::string fault;
    };
    // Shared by the rows so that each description differs from an acceptable one in the point
    // under test; the row about the missing product page leaves it out.
    const std::string page = R"("resources_site_link": "https://example.com/b")";
    // Each fault is a part of the expected message. The one for the MD5 stops just before the
    // digest, while the one for the size includes the installer's real length.
    const Case cases[] = {
        {"misspelt version",
         R"({"product_sku": "BROKEN", "verison": "1.0", "permalink": "setup.dmg", )" + page + "}",
         R"("version" is missing)"},
        {"no product page",
         R"({"product_sku": "BROKEN", "version": "1.0", "permalink": "setup.dmg"})",
         R"("resources_site_link" is missing)"},
        {"another product",
         R"({"product_sku": "BROKEM", "version": "1.0", "permalink": "setup.dmg", )" + page + "}",
         R"("product_sku" is "BROKEM" but the updater asks for "BROKEN")"},
        {"another product's id",
         R"({"product_sku": "BROKEN", "product_id": "OTHER", "version": "1.0", )"
         R"("permalink": "setup.dmg", )" +
             page + "}",
         R"("product_id" is "OTHER": the updater files the description under that product, )"
         R"(not under "BROKEN")"},
        {"wrong size",
         R"({"product_sku": "BROKEN", "version": "1.0", "permalink": "setup.dmg", "size": 12, )" +
             page + "}",
         R"("size" is "12" but files/setup.dmg has )" + size + " bytes"},
        {"wrong MD5",
         R"({"product_sku": "BROKEN", "version": "1.0", "permalink": "setup.dmg", "checksum": "0123", )" +
             page + "}",
         R"("checksum" is "0123" but the MD5 of files/setup.dmg is )"},
        {"unusable version",
         R"({"product_sku": "BROKEN", "version": "1.0-beta", "permalink": "setup.dmg", )" + page +
             "}",
         "not a version the updater can compare"},
        {"version without a number",
         R"({"product_sku": "BROKEN", "version": "beta.1", "permalink": "setup.dmg", )" + page +
             "}",
         R"("version" "beta.1" does not start with a number)"},
        {"component without hash",
         R"({"product_sku": "BROKEN", "version": "1.0", "permalink": "setup.dmg", )" + page +
             R"(, "components": [{"kind": "one", "permalink": "setup.dmg"}]})",
         R"(component 1: "hash" is missing)"},
        {"permalink naming a folder",
         R"({"product_sku": "BROKEN", "version": "1.0", "permalink": "https://cdn.example/", )" +
             page + "}",
         R"("permalink" "https://cdn.example/" ends with "/")"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each row overwrites the same file, so the catalog holds one faulty description at a time
        // and the message can be tied to it.
        WriteFile(CatalogFile("soft/BROKEN.json"), c.description);
        const std::string output = *folder_ / "refused";
        const auto run = Export({catalog_, output, "--base-url", "http://127.0.0.1:8080"});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_NE(run.err.find("soft/BROKEN.json (SKU BROKEN): "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.fault), std::string::npos) << run.err;
        // Also keeps the rows independent, as they share this output path and none may leave
        // anything there.
        EXPECT_FALSE(fs::exists(output));
    }

    // The same fault in an affinity catalog names that catalog.
    fs::remove(CatalogFile("soft/BROKEN.json"));
    // BROKEN.json is gone by now, so the main catalog no longer causes a refusal of its own and
    // the message has to come from the staging catalog.
    WriteFile(staging_ + "/soft/ABC.json",
              R"({"product_sku": "ABC", "verison": "3.1", "permalink": "beta.dmg"})");
    const auto run = Export({catalog_, *folder_ / "refused", "--base-url", "http://127.0.0.1:8080",
                             "--affinity", "beta-ring-01=" + staging_});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("affinity catalog beta-ring-01="), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("(SKU ABC): \"version\" is missing"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace Korvane::Test
