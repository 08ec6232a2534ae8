// Fixtures of the network tests: a log captured into a file, a catalog with
// a served installer, an in-process resources server, and the process-wide
// TLS set-up that trusts a test CA.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "network/HttpTransfer.h"
#include "resources-server/ResourcesServer.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace Korvane::Test
{

// Turns the logger on for the network categories at debug level, into a file.
class LogCapture
{
public:
    explicit LogCapture(const std::string& folder);
    std::string Text() const;
    bool Contains(const std::string& text) const;

private:
    std::string file_;
};

// Deterministic content that is not a multiple of the chunk size.
std::string MakeContent(size_t size, unsigned seed);
std::string Md5Of(const std::string& content);
// By POCO's own SHA-2, not the OpenSSL digest that the downloader uses.
std::string Sha256Of(const std::string& content);

// Opens url on transfer and reads the body of an accepted answer; empty
// otherwise. The transfer keeps its state for the test to inspect.
std::string FetchBody(UpdateManager::HttpTransfer& transfer, const std::string& url);

// A catalog folder with one product "ABC" of type "soft" whose installer is
// files/setup.dmg (installerSize bytes), and a started server for it.
class ServerFixture : public ::testing::Test
{
public:
    static constexpr size_t InstallerSize = 300000;

protected:
    void SetUp() override;
    void TearDown() override;

    void StartServer(Tools::ServerOptions options = {});
    std::string FileUrl(const std::string& name) const;
    void AddFault(const std::string& file, Tools::FaultKind kind, int64_t value = 0, int count = 1);
    std::string CatalogFile(const std::string& relative) const { return catalog_ + "/" + relative; }

    std::unique_ptr<TempDir> folder_;
    std::unique_ptr<LogCapture> log_;
    std::string catalog_;
    std::string installer_;
    std::unique_ptr<Tools::ResourcesServer> server_;
};

// The TLS set-up of this process, run once with the "trusted" test CA added
// to the carried list and TMPDIR pointed at an empty folder.
struct TlsSetUpRecord
{
    TestCertificates trusted;  // its CA is carried
    TestCertificates unknown;  // its CA is not
    std::vector<std::string> filesLeftInTemp;
    bool contextInstalled = false;
    const void* context = nullptr;
};
const TlsSetUpRecord& TlsSetUpOnce();

}  // namespace Korvane::Test
