#include "NetworkTestSupport.h"

#include <Poco/DigestStream.h>
#include <Poco/MD5Engine.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/SHA2Engine.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <random>
#include <sstream>

#include "basictools/CLog.h"
#include "network/CarriedCertificates.h"
#include "network/SSLContextInitializer.h"

namespace Korvane::Test
{

LogCapture::LogCapture(const std::string& folder) : file_(folder + "/network.log")
{
    const std::string configuration = folder + "/log.conf";
    WriteFile(configuration, "OutputFile " + file_ +
                                 "\nExtendedFilename 0\nweb debug\ndownload debug\n"
                                 "init debug\ntiming debug\n");
    CLog::GetInstance()->Configure(configuration, "", false, false);
}

std::string LogCapture::Text() const
{
    return ReadFile(file_);
}

bool LogCapture::Contains(const std::string& text) const
{
    return Text().find(text) != std::string::npos;
}

std::string MakeContent(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string content(size, '\0');
    for (auto& c : content)
        c = static_cast<char>(generator() & 0xff);
    return content;
}

std::string Md5Of(const std::string& content)
{
    Poco::MD5Engine engine;
    engine.update(content.data(), content.size());
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string Sha256Of(const std::string& content)
{
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(content.data(), content.size());
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string FetchBody(UpdateManager::HttpTransfer& transfer, const std::string& url)
{
    transfer.Open(url, {});
    std::ostringstream body;
    if (transfer.Accepted())
        transfer.ReadBody(body);
    return body.str();
}

void ServerFixture::SetUp()
{
    folder_ = std::make_unique<TempDir>("kn");
    log_ = std::make_unique<LogCapture>(folder_->Path());
    catalog_ = *folder_ / "catalog";
    boost::filesystem::create_directories(catalog_ + "/soft");
    boost::filesystem::create_directories(catalog_ + "/files");
    installer_ = MakeContent(InstallerSize, 7);
    WriteFile(CatalogFile("files/setup.dmg"), installer_);
    WriteFile(CatalogFile("soft/ABC.json"),
              R"({"product_sku": "ABC", "name": "Abc", "version": "2.1",)"
              R"( "permalink": "setup.dmg", "resources_site_link": "http://example.com/abc"})");
}

void ServerFixture::TearDown()
{
    if (server_)
        server_->Stop();
    server_.reset();
}

void ServerFixture::StartServer(Tools::ServerOptions options)
{
    options.catalog = catalog_;
    server_ = std::make_unique<Tools::ResourcesServer>(options);
    server_->Start();
}

std::string ServerFixture::FileUrl(const std::string& name) const
{
    return server_->BaseUrl() + "/files/" + name;
}

void ServerFixture::AddFault(const std::string& file, Tools::FaultKind kind, int64_t value,
                             int count)
{
    Tools::Fault fault;
    fault.kind = kind;
    fault.value = value;
    fault.count = count;
    server_->AddFault(file, fault);
}

namespace
{
std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

TlsSetUpRecord RunTlsSetUp()
{
    static TempDir certificates("kc");
    TlsSetUpRecord record;
    record.trusted = MakeTestCertificates(certificates.Path(), "trusted");
    record.unknown = MakeTestCertificates(certificates.Path(), "unknown");
    Poco::Korvane::AddTrustedCertificate(ReadFile(record.trusted.caCertificate));

    TempDir temporary("kt");
    const char* previous = std::getenv("TMPDIR");
    const std::string saved = previous ? previous : "";
    setenv("TMPDIR", temporary.Path().c_str(), 1);
    static Poco::Korvane::SSLContextInitializer initializer;
    record.filesLeftInTemp = FilesIn(temporary.Path());
    if (previous)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");

    auto context = Poco::Net::SSLManager::instance().defaultClientContext();
    record.contextInstalled = !context.isNull();
    record.context = context.get();
    return record;
}
}  // namespace

const TlsSetUpRecord& TlsSetUpOnce()
{
    static const TlsSetUpRecord record = RunTlsSetUp();
    return record;
}

}  // namespace Korvane::Test
