// Requests through real proxies: tinyproxy on loopback in front of the
// resources server in this process, counted in tinyproxy's own log, and a
// proxy that intercepts TLS.
#include "NetworkTestSupport.h"
#include "network/HttpTransfer.h"
#include "support/Proxies.h"
#include "support/Requirements.h"

namespace Korvane::Test
{
namespace
{
using Tools::FaultKind;
using UpdateManager::HttpTransfer;
using UpdateManager::TransferState;

const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
const char* const kUser = "updater";
const char* const kPassword = "pr0xy-Secret";

// Exactly the given proxy variables, none of the others.
std::map<std::string, std::optional<std::string>> OnlyProxyVariables(
    const std::map<std::string, std::string>& set)
{
    std::map<std::string, std::optional<std::string>> changes;
    for (const char* name : kProxyVariables)
        changes[name] = std::nullopt;
    for (const auto& [name, value] : set)
        changes[name] = value;
    return changes;
}

class ProxyTransferTest : public ServerFixture
{
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        TlsSetUpOnce();
    }

    void StartHttps(const TestCertificates& certificates)
    {
        Tools::ServerOptions options;
        options.certificateFile = certificates.serverCertificate;
        options.privateKeyFile = certificates.serverKey;
        StartServer(options);
    }

    std::string HostAndPort() const
    {
        const std::string base = server_->BaseUrl();
        return base.substr(base.find("://") + 3);
    }

    std::string Fetch(const std::string& url) { return FetchBody(transfer_, url); }

    HttpTransfer transfer_;
};

TEST_F(ProxyTransferTest, HttpRequestsGoThroughTheProxyOfHttpProxy)
{
    KORVANE_REQUIRE_PROGRAMS(kTinyProxyProgram);
    TinyProxy proxy(folder_->Path());
    const ScopedEnvironment environment(OnlyProxyVariables({{"http_proxy", proxy.Url()}}));
    StartServer();

    EXPECT_EQ(Fetch(FileUrl("setup.dmg")), installer_);
    EXPECT_EQ(transfer_.State(), TransferState::Complete);
    EXPECT_EQ(proxy.Count("GET", FileUrl("setup.dmg")), 1u);
    EXPECT_TRUE(log_->Contains("Using proxy 127.0.0.1:" + std::to_string(proxy.Port()) +
                               " (http_proxy) for 127.0.0.1"))
        << log_->Text();
}

// tinyproxy answers 407 without the right credentials; the password never
// reaches the log, whatever the outcome.
TEST_F(ProxyTransferTest, BasicAuthenticationWithTheCredentialsOfTheProxyUrl)
{
    KORVANE_REQUIRE_PROGRAMS(kTinyProxyProgram);
    TinyProxy proxy(folder_->Path(), {kUser, kPassword, {}});
    StartServer();
    struct Case
    {
        const char* name;
        std::string proxyUrl;
        bool passes;
    };
    const Case cases[] = {
        {"no credentials", proxy.Url(), false},
        {"wrong password", proxy.Url(kUser, "wrong"), false},
        {"right credentials", proxy.Url(kUser, kPassword), true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ScopedEnvironment environment(OnlyProxyVariables({{"all_proxy", c.proxyUrl}}));
        const size_t before = proxy.Count("GET", FileUrl("setup.dmg"));
        HttpTransfer transfer;
        const std::string body = FetchBody(transfer, FileUrl("setup.dmg"));
        EXPECT_EQ(transfer.Accepted(), c.passes);
        EXPECT_EQ(transfer.State(), c.passes ? TransferState::Complete : TransferState::Failed);
        EXPECT_EQ(body == installer_, c.passes);
        EXPECT_EQ(proxy.Count("GET", FileUrl("setup.dmg")), before + 1);
    }
    EXPECT_TRUE(log_->Contains("407")) << log_->Text();
    EXPECT_TRUE(log_->Contains("with the user name updater")) << log_->Text();
    EXPECT_EQ(log_->Text().find(kPassword), std::string::npos);
}

// CONNECT, authenticated; the server's certificate is checked through the
// tunnel as it is without a proxy.
TEST_F(ProxyTransferTest, HttpsIsTunnelledAndTheServersCertificateStillChecked)
{
    KORVANE_REQUIRE_PROGRAMS(kTinyProxyProgram);
    TinyProxy proxy(folder_->Path(), {kUser, kPassword, {}});
    const ScopedEnvironment environment(
        OnlyProxyVariables({{"HTTPS_PROXY", proxy.Url(kUser, kPassword)}}));
    struct Case
    {
        const char* name;
        const TestCertificates& certificates;
        bool passes;
    };
    const Case cases[] = {
        {"a trusted authority", TlsSetUpOnce().trusted, true},
        {"an unknown authority", TlsSetUpOnce().unknown, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        StartHttps(c.certificates);
        HttpTransfer transfer;
        const std::string body = FetchBody(transfer, FileUrl("setup.dmg"));
        EXPECT_EQ(body == installer_, c.passes);
        EXPECT_EQ(transfer.State(),
                  c.passes ? TransferState::Complete : TransferState::ConnectionFailed);
        EXPECT_GE(proxy.Count("CONNECT", HostAndPort()), 1u);
        EXPECT_EQ(proxy.Count("GET", "setup.dmg"), 0u);  // the request itself is in the tunnel
    }
    EXPECT_EQ(log_->Text().find(kPassword), std::string::npos);
}

TEST_F(ProxyTransferTest, AProxyThatRefusesConnectFailsTheConnection)
{
    KORVANE_REQUIRE_PROGRAMS(kTinyProxyProgram);
    TinyProxy proxy(folder_->Path(), {"", "", {1}});
    const ScopedEnvironment environment(OnlyProxyVariables({{"https_proxy", proxy.Url()}}));
    StartHttps(TlsSetUpOnce().trusted);

    EXPECT_EQ(Fetch(FileUrl("setup.dmg")), "");
    EXPECT_EQ(transfer_.State(), TransferState::ConnectionFailed);
    EXPECT_EQ(proxy.Count("CONNECT", HostAndPort()), 1u);
    EXPECT_TRUE(server_->Requests().empty());
}

// A proxy that answers the tunnel itself shows its own certificate, which
// names the server but was signed by an authority that nobody trusts.
TEST_F(ProxyTransferTest, AProxyThatShowsAnotherCertificateIsRefused)
{
    Tools::ServerOptions options;
    options.catalog = catalog_;
    options.certificateFile = TlsSetUpOnce().unknown.serverCertificate;
    options.privateKeyFile = TlsSetUpOnce().unknown.serverKey;
    Tools::ResourcesServer impostor(options);
    impostor.Start();
    InterceptingProxy proxy(impostor.Port());
    const ScopedEnvironment environment(OnlyProxyVariables({{"https_proxy", proxy.Url()}}));
    StartHttps(TlsSetUpOnce().trusted);

    EXPECT_EQ(Fetch(FileUrl("setup.dmg")), "");
    EXPECT_EQ(transfer_.State(), TransferState::ConnectionFailed);
    ASSERT_FALSE(proxy.RequestLines().empty());
    EXPECT_EQ(proxy.RequestLines().front(), "CONNECT " + HostAndPort() + " HTTP/1.1");
    EXPECT_TRUE(impostor.Requests().empty());
    impostor.Stop();
}

TEST_F(ProxyTransferTest, HostsOfNoProxyAreReachedDirectly)
{
    KORVANE_REQUIRE_PROGRAMS(kTinyProxyProgram);
    TinyProxy proxy(folder_->Path());
    const ScopedEnvironment environment(OnlyProxyVariables(
        {{"http_proxy", proxy.Url()}, {"no_proxy", "example.com, 127.0.0.0/8"}}));
    StartServer();

    EXPECT_EQ(Fetch(FileUrl("setup.dmg")), installer_);
    EXPECT_TRUE(proxy.Requests().empty());
}

// Going round a proxy that the user named but wrote wrongly could reach the
// server over a network the user meant to avoid: the request fails instead,
// as for a server that cannot be reached, with a line naming the variable.
TEST_F(ProxyTransferTest, AnUnusableProxyVariableFailsLikeAnUnreachableServer)
{
    StartServer();
    struct Case
    {
        const char* variable;
        const char* value;
        const char* problem;
    };
    const Case cases[] = {
        {"http_proxy", "http://updater:pr0xy-Secret@127.0.0.1:99999",
         "its port is not a number from 1 to 65535"},
        {"ALL_PROXY", "socks5h://updater:pr0xy-Secret@127.0.0.1:1080",
         "its scheme \"socks5h\" is not supported"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.variable);
        const ScopedEnvironment environment(OnlyProxyVariables({{c.variable, c.value}}));
        HttpTransfer transfer;
        EXPECT_EQ(FetchBody(transfer, FileUrl("setup.dmg")), "");
        EXPECT_FALSE(transfer.Accepted());
        EXPECT_EQ(transfer.State(), TransferState::ConnectionFailed);
        EXPECT_TRUE(log_->Contains(std::string("Proxy variable ") + c.variable +
                                   " is not usable: " + c.problem))
            << log_->Text();
    }
    EXPECT_TRUE(server_->Requests().empty());
    EXPECT_EQ(log_->Text().find(kPassword), std::string::npos);
}

// A connection that the server drops reaches the client as a body cut short,
// not as a complete one, so the download can resume from where it broke.
TEST_F(ProxyTransferTest, ABodyCutShortBehindTheProxyIsAnInterruption)
{
    KORVANE_REQUIRE_PROGRAMS(kTinyProxyProgram);
    TinyProxy proxy(folder_->Path());
    const ScopedEnvironment environment(OnlyProxyVariables({{"http_proxy", proxy.Url()}}));
    StartServer();
    AddFault("setup.dmg", FaultKind::DropAfter, 100000);

    const std::string first = Fetch(FileUrl("setup.dmg"));
    EXPECT_EQ(transfer_.State(), TransferState::Interrupted);
    EXPECT_LT(first.size(), InstallerSize);
    EXPECT_EQ(first, installer_.substr(0, first.size()));

    transfer_.SetStartOffset(static_cast<int64_t>(first.size()));
    const std::string rest = Fetch(FileUrl("setup.dmg"));
    EXPECT_EQ(transfer_.State(), TransferState::Complete);
    EXPECT_EQ(first + rest, installer_);
    EXPECT_EQ(proxy.Count("GET", FileUrl("setup.dmg")), 2u);
    EXPECT_EQ(server_->Requests().back().Header("Range"),
              "bytes=" + std::to_string(first.size()) + "-");
}

}  // namespace
}  // namespace Korvane::Test
