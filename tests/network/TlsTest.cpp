/*
 * Runs downloads against a local HTTPS server and checks which certificates, host names and
 * stalled connections are accepted or cut off. The TLS context belongs to the whole process, so
 * the tests share one set-up and read what it did from a record. Each test starts its own server
 * with a certificate from that record, fetches through a transfer or the downloader, and then
 * looks at the state, the log or the body. The order of folders tried during the set-up can be
 * seen only before it has happened, so that test runs in a process of its own.
 */
#include <Poco/Net/NetworkInterface.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/X509Certificate.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "NetworkTestSupport.h"
#include "basictools/Resources.h"
#include "network/BackgroundDownloader.h"
#include "network/HttpTransfer.h"
#include "network/SSLContextInitializer.h"

namespace Korvane::Test
{
namespace
{
using UpdateManager::BackgroundDownloader;
using UpdateManager::DownloadStatus;
using UpdateManager::HttpTransfer;
using UpdateManager::TransferState;

class TlsTest : public ServerFixture
{
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        // Keeps a pointer to the record that TlsSetUpOnce returns by reference. It is set before
        // any test body runs, and StartHttps needs certificates taken from it.
        record_ = &TlsSetUpOnce();
    }

    // SetUp starts no server, so a test calls this first with the certificate it wants to present.
    // The host is the address to listen on, and one test replaces the loopback default.
    void StartHttps(const TestCertificates& certificates, const std::string& host = "127.0.0.1")
    {
        Tools::ServerOptions options;
        options.host = host;
        options.certificateFile = certificates.serverCertificate;
        options.privateKeyFile = certificates.serverKey;
        StartServer(options);
    }

    // Uses the fixture's one transfer, so State and Accepted describe the latest fetch.
    std::string Fetch(const std::string& url) { return FetchBody(transfer_, url); }

    const TlsSetUpRecord* record_ = nullptr;
    HttpTransfer transfer_;
};

TEST_F(TlsTest, SetUpInstallsAContextAndLeavesNoFile)
{
    EXPECT_TRUE(record_->contextInstalled);
    EXPECT_TRUE(record_->filesLeftInTemp.empty());
    EXPECT_TRUE(Poco::Net::SSLManager::instance().privateKeyFactoryMgr().hasFactory(
        "MyEmptyPassphraseHandler"));
}

// The authorities' file goes into the temporary folder, else the resources
// folder, else the home folder. Run in a fresh process, where the set-up has
// not happened yet; the first two folders cannot take a file there.
TEST(TlsSetUpFolders, TemporaryThenResourcesThenHome)
{
    // In this style the child runs the test program again from its start instead of continuing a
    // copy of this process, so it begins without a TLS context. The lines before EXPECT_EXIT run
    // in the child as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir("kto");
    const std::string home = dir / "home";
    boost::filesystem::create_directories(home);
    // A plain file given as TMPDIR cannot hold another file even for root, whom folder permissions
    // would not stop.
    WriteFile(dir / "file", "not a folder");
    // A text that is not found has position npos, the largest value, so a missing first or second
    // entry already breaks the chain of comparisons. A missing last entry would not, hence its own
    // check against npos.
    EXPECT_EXIT(
        {
            setenv("TMPDIR", (dir / "file").c_str(), 1);
            setenv("HOME", home.c_str(), 1);
            Korvane::Resources::GetInstance()->SetResourcesFolder(dir / "missing");
            LogCapture log(dir.Path());
            Poco::Korvane::SSLContextInitializer initializer;
            const std::string text = log.Text();
            const std::string writing = "Writing the certificate authorities to ";
            const auto temporary = text.find(writing + (dir / "file/"));
            const auto resources = text.find(writing + (dir / "missing/"));
            const auto inHome = text.find(writing + home);
            const bool ordered =
                temporary < resources && resources < inHome && inHome != std::string::npos;
            const bool installed =
                !Poco::Net::SSLManager::instance().defaultClientContext().isNull();
            std::cerr << text;
            std::exit(ordered && installed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TlsTest, SecondSetUpInstallsNothingNew)
{
    TempDir temporary("kt");
    // Points to an empty folder, so any file a second set-up left behind would be found there.
    setenv("TMPDIR", temporary.Path().c_str(), 1);
    {
        Poco::Korvane::SSLContextInitializer second;
        // The same pointer, not merely an equal context, is expected. It is compared again after
        // the block, when the second initializer has been destroyed.
        EXPECT_EQ(Poco::Net::SSLManager::instance().defaultClientContext().get(), record_->context);
    }
    unsetenv("TMPDIR");
    EXPECT_TRUE(boost::filesystem::is_empty(temporary.Path()));
    EXPECT_EQ(Poco::Net::SSLManager::instance().defaultClientContext().get(), record_->context);
}

TEST_F(TlsTest, TrustedTestAuthoritySucceeds)
{
    StartHttps(record_->trusted);
    EXPECT_EQ(Fetch(server_->BaseUrl() + "/files/setup.dmg"), installer_);
    EXPECT_EQ(transfer_.State(), TransferState::Complete);
    // The scheme is recognised whatever its case, and the host name matches.
    const std::string url =
        "HTTPS://localhost:" + std::to_string(server_->Port()) + "/files/setup.dmg";
    EXPECT_EQ(Fetch(url), installer_);
}

// The watchdog that bounds the wait for a header shuts the connection down
// beneath TLS as well.
TEST_F(TlsTest, AStalledHeaderIsCutOffOverHttps)
{
    StartHttps(record_->trusted);
    const std::string url = server_->BaseUrl() + "/files/setup.dmg";
    for (const bool checked : {true, false})
    {
        // The same stall is planted for both passes. With the check on, the transfer gives up
        // after the 500 ms window; with a rate of 0 it waits the stall out and receives the whole
        // body.
        SCOPED_TRACE(checked ? "checked" : "check off");
        AddFault("setup.dmg", Tools::FaultKind::StallHeaders, 2500);
        UpdateManager::MinimumRate rate;
        rate.bytesPerSecond = checked ? 1024 : 0;
        rate.window = std::chrono::milliseconds(500);
        // A new transfer for each pass keeps the rate and the failure text of one from reaching
        // the other.
        HttpTransfer transfer;
        transfer.SetMinimumRate(rate);
        const std::string body = FetchBody(transfer, url);
        if (!checked)
        {
            EXPECT_EQ(body, installer_);
            continue;
        }
        EXPECT_EQ(transfer.State(), TransferState::ConnectionFailed);
        EXPECT_EQ(transfer.Failure(), url + ": no response header within 0.5 s");
    }
}

TEST_F(TlsTest, UnknownAuthorityIsRejected)
{
    StartHttps(record_->unknown);
    const std::string url = server_->BaseUrl() + "/files/setup.dmg";
    Fetch(url);
    EXPECT_FALSE(transfer_.Accepted());
    EXPECT_EQ(transfer_.State(), TransferState::ConnectionFailed);
    EXPECT_TRUE(log_->Contains("Certificate rejected: ")) << log_->Text();
    EXPECT_TRUE(log_->Contains("issuer: CN=unknown test CA"));
    EXPECT_TRUE(log_->Contains("Error connecting to " + url + ": "));
    // The handshake fails before any HTTP request is sent, so the server must not have recorded
    // one.
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(TlsTest, CertificateNamesAreChecked)
{
    // Checks the names in the certificate directly, without a connection.
    Poco::Net::X509Certificate certificate(record_->trusted.serverCertificate);
    EXPECT_TRUE(certificate.verify("localhost"));
    EXPECT_TRUE(certificate.verify("127.0.0.1"));
    EXPECT_FALSE(certificate.verify("updates.example.com"));
}

TEST_F(TlsTest, WrongHostNameOnANonLoopbackAddressFails)
{
    std::string address;
    for (const auto& interface : Poco::Net::NetworkInterface::list())
    {
        for (const auto& entry : interface.addressList())
        {
            const auto& ip = entry.get<Poco::Net::NetworkInterface::IP_ADDRESS>();
            // address.empty() keeps the first match, so later addresses do not replace it.
            if (ip.family() == Poco::Net::IPAddress::IPv4 && !ip.isLoopback() && address.empty())
                address = ip.toString();
        }
    }
    if (address.empty())
        GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
    StartHttps(record_->trusted, address);
    Fetch(server_->BaseUrl() + "/files/setup.dmg");
    EXPECT_EQ(transfer_.State(), TransferState::ConnectionFailed);
    EXPECT_TRUE(log_->Contains("Error connecting to " + server_->BaseUrl()));
}

TEST_F(TlsTest, DownloaderResumesOverHttps)
{
    StartHttps(record_->trusted);
    AddFault("setup.dmg", Tools::FaultKind::DropAfter, 120000);
    BackgroundDownloader::Data data;
    data.url = server_->BaseUrl() + "/files/setup.dmg";
    data.path = *folder_ / "setup.dmg";
    data.checksum = Md5Of(installer_);
    data.expectedSize = static_cast<int64_t>(InstallerSize);

    BackgroundDownloader downloader;
    std::vector<DownloadStatus> results;
    // Both attempts use the same data and therefore the same path. The first is cut off by the
    // planted fault, and the second has to complete the file.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        downloader.StartDownload(data, true);
        // If an attempt hangs, the loop ends at this limit and the unfinished status goes into
        // results, so the comparison fails instead of the test waiting forever.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((downloader.Status() == DownloadStatus::Idle ||
                downloader.Status() == DownloadStatus::Running) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        results.push_back(downloader.Status());
    }
    EXPECT_EQ(results,
              (std::vector<DownloadStatus>{DownloadStatus::Interrupted, DownloadStatus::Finished}));
    EXPECT_EQ(ReadFile(data.path), installer_);
}

}  // namespace
}  // namespace Korvane::Test
