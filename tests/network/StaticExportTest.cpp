// The static export of a catalog: every reply file must be byte for byte what
// the running server answers for the same request, so that a maker can move
// from the server to any web server or CDN without the updaters noticing.
#include <boost/filesystem.hpp>

#include <map>
#include <sstream>

#include "network/HttpTransfer.h"
#include "tests/network/NetworkTestSupport.h"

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
    std::vector<std::string> argv = {ServerProgram(), "export"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProcess(ServerProgram(), argv);
}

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
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
        if (fs::is_regular_file(it->path()))
            files[fs::relative(it->path(), folder).string()] = ReadFile(it->path().string());
    return files;
}

class StaticExportTest : public ServerFixture
{
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        fs::create_directories(CatalogFile("files/parts"));
        WriteFile(CatalogFile("files/parts/piece one.zip"), MakeContent(5000, 3));
        WriteFile(CatalogFile("files/setup.dmg.sig"), std::string(64, 's'));
        WriteFile(CatalogFile("soft/MULTI.json"),
                  R"({"product_sku": "MULTI", "version": "1.0", "permalink": "setup.dmg",)"
                  R"( "components": [{"kind": "one", "permalink": "parts/piece one.zip"},)"
                  R"( {"kind": "far", "permalink": "https://cdn.example/far.zip"}]})");
        staging_ = *folder_ / "staging";
        fs::create_directories(staging_ + "/soft");
        fs::create_directories(staging_ + "/files");
        WriteFile(staging_ + "/files/beta.dmg", MakeContent(7000, 9));
        WriteFile(staging_ + "/soft/ABC.json",
                  R"({"product_sku": "ABC", "version": "3.0-beta", "permalink": "beta.dmg"})");
        Tools::ServerOptions options;
        options.affinityCatalogs = {{"beta-ring-01", staging_}};
        StartServer(options);
    }

    std::string Exported(const std::string& output, const std::string& relative) const
    {
        return ReadFile(output + "/www/" + relative);
    }

    std::string staging_;
};

TEST_F(StaticExportTest, EveryReplyIsWhatTheServerAnswers)
{
    const std::string output = *folder_ / "export";
    const auto run = Export({catalog_, output, "--base-url", server_->BaseUrl() + "/", "--affinity",
                             "beta-ring-01=" + staging_});
    ASSERT_EQ(run.exitStatus, 0) << run.err;

    const std::string base = server_->BaseUrl() + "/api/resources/";
    struct Case
    {
        std::string request;  // below /api/resources/
        std::string affinity;
        std::string file;  // below www/
    };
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
    EXPECT_NE(conf.find("\"beta-ring-01\" /affinity/beta-ring-01;"), std::string::npos) << conf;
    EXPECT_NE(conf.find("listen 127.0.0.1:" + std::to_string(server_->Port()) + ";"),
              std::string::npos)
        << conf;
}

TEST_F(StaticExportTest, ExportingAgainGivesTheSameTreeAndForeignFoldersAreLeftAlone)
{
    const std::string output = *folder_ / "export";
    ASSERT_EQ(Export({catalog_, output}).exitStatus, 0);
    const auto first = Tree(output);
    WriteFile(output + "/www/files/stale.dmg", "left from an older catalog");
    ASSERT_EQ(Export({catalog_, output}).exitStatus, 0);
    EXPECT_EQ(Tree(output), first);
    EXPECT_NE(first.at("www/api/resources/soft/ABC/mac/latest").find("http:\\/\\/127.0.0.1:8080"),
              std::string::npos);

    const std::string foreign = *folder_ / "foreign";
    fs::create_directories(foreign);
    WriteFile(foreign + "/notes.txt", "mine");
    const auto refused = Export({catalog_, foreign});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.err.find("holds files that no export wrote"), std::string::npos)
        << refused.err;
    EXPECT_EQ(Tree(foreign), (std::map<std::string, std::string>{{"notes.txt", "mine"}}));

    for (const char* url : {"ftp://example.com", "https://example.com/?q=1", "not an address"})
    {
        const auto bad = Export({catalog_, *folder_ / "bad", "--base-url", url});
        EXPECT_EQ(bad.exitStatus, 1) << url;
        EXPECT_NE(bad.err.find("--base-url"), std::string::npos) << bad.err;
    }
    EXPECT_EQ(Export({catalog_}).exitStatus, 2);
}

}  // namespace
}  // namespace Korvane::Test
