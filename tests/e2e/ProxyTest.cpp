// The whole program on a network where the proxy is the way out: the real
// updater, tinyproxy and the resources-server processes on loopback. What
// went through the proxy is counted in tinyproxy's own log.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <regex>

#include "WholeProgramFixture.h"
#include "support/FailurePatterns.h"
#include "support/Proxies.h"
#include "support/TestCertificates.h"

namespace Korvane::Test
{
namespace
{

namespace fs = boost::filesystem;

// The tests search the updater's standard error for this password and expect not to find it, so it
// has to be a text that no ordinary message would hold.
const char* const kUser = "updater";
const char* const kPassword = "pr0xy-Secret";

// Both spellings of each name are listed because the tests set lower-case and upper-case ones. A
// name left out here would keep the value it has in the environment of whoever runs the tests.
const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// On a clash the entry from set wins, since insert leaves a key that is already there alone.
Environment WithProxyVariables(const Environment& set, const Environment& more = {})
{
    Environment environment = set;
    environment.insert(more.begin(), more.end());
    return environment;
}

std::string HostAndPort(const std::string& baseUrl)
{
    return baseUrl.substr(baseUrl.find("://") + 3);
}

class ProxyTest : public WholeProgramFixture
{
protected:
    // Puts a second server beside the fixture's own, answering from the same catalog folder but
    // over HTTPS. Its certificate is signed by the authority that TrustTestAuthority names, so a
    // run against it needs that environment too.
    void StartHttpsServer()
    {
        certificates_ = MakeTestCertificates(folder.Path(), "proxied");
        ServerOptions options;
        options.catalog = catalog.Folder();
        options.certificate = certificates_.serverCertificate;
        options.privateKey = certificates_.serverKey;
        // The port file has a fixed name within the work folder, so this server gets a folder of
        // its own. In a shared one, either server could be taken to listen on the other's port.
        https_ = std::make_unique<ServerProcess>(options, httpsFolder_.Path());
    }

    // The test authority, as an administrator adds an in-house one.
    Environment TrustTestAuthority() const
    {
        // OpenSSL reads its trusted authorities from the file that this variable names.
        return {{"SSL_CERT_FILE", certificates_.caCertificate}};
    }

    // Whatever proxies the test's own environment names stay out of the runs.
    static std::map<std::string, std::optional<std::string>> NoProxyVariables()
    {
        std::map<std::string, std::optional<std::string>> none;
        for (const char* name : kProxyVariables)
            none[name] = std::nullopt;
        return none;
    }

    // Held by the fixture object and not by a single run, so it covers every updater that a test
    // starts.
    ScopedEnvironment withoutProxies_{NoProxyVariables()};
    TestCertificates certificates_;
    TempDir httpsFolder_{"kh"};
    // Declared after httpsFolder_ and so destroyed before it: the server is stopped while its work
    // folder still exists.
    std::unique_ptr<ServerProcess> https_;
};

TEST_F(ProxyTest, UpdatesGoThroughTheProxyOverHttpAndHttpsWithAndWithoutAuthentication)
{
    KORVANE_REQUIRE_PROGRAMS(kTinyProxyProgram);
    sandbox.SetApproval("grant");
    TempDir proxyFolder{"kp"};
    TempDir authenticatingFolder{"kq"};
    TinyProxy open(proxyFolder.Path());
    TinyProxy authenticating(authenticatingFolder.Path(), {kUser, kPassword, {}});
    struct Case
    {
        std::string sku;
        bool https;
        TinyProxy& proxy;
        std::string proxyUrl;
    };
    const Case cases[] = {
        {"E2eProxyHttp", false, open, open.Url()},
        {"E2eProxyHttpAuth", false, authenticating, authenticating.Url(kUser, kPassword)},
        {"E2eProxyHttps", true, open, open.Url()},
        {"E2eProxyHttpsAuth", true, authenticating, authenticating.Url(kUser, kPassword)},
    };
    for (const auto& c : cases)
        AddProduct(Product(c.sku));
    StartServer();
    StartHttpsServer();

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sku);
        fs::remove(folder / "argv");
        const std::string base = c.https ? https_->BaseUrl() : server->BaseUrl();
        const Environment environment =
            c.https ? WithProxyVariables({{"https_proxy", c.proxyUrl}}, TrustTestAuthority())
                    : WithProxyVariables({{"http_proxy", c.proxyUrl}});
        const auto run = RunUpdater(UpdaterPath(), UpdaterArguments(c.sku, base), environment);
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        EXPECT_EQ(Relaunched(), ExpectedRelaunch(true));
        EXPECT_EQ(InstalledPayload(c.sku), PayloadContent(c.sku, "1.2.3"));
        EXPECT_EQ(run.err.find(kPassword), std::string::npos);
        EXPECT_EQ(run.err.find("not-the-password"), std::string::npos);

        const std::string installer = InstallerFileName(Product(c.sku));
        if (c.https)
        {
            // The description and the download: one tunnel each, at least.
            EXPECT_GE(c.proxy.Count("CONNECT", HostAndPort(base)), 2u);
            continue;
        }
        // Every request that reached the server came through the proxy.
        const std::string api = "/api/resources/soft/" + c.sku + "/mac/latest";
        size_t described = 0;
        for (const auto& request : server->Requests())
            described += request.uri.compare(0, api.size(), api) == 0;
        EXPECT_GE(described, 1u);
        EXPECT_EQ(c.proxy.Count("GET", base + api), described);
        // The image and, before it, its release record ("<image>.release").
        EXPECT_EQ(c.proxy.Count("GET", base + "/files/" + installer + ".release"), 1u);
        EXPECT_EQ(c.proxy.Count("GET", base + "/files/" + installer), 2u);
    }
}

// The proxy is up and named in http_proxy throughout, so its empty log shows that no_proxy kept
// the updater away, not that the proxy was out of reach. The entry is the bare host of the
// server's URL, without its port.
TEST_F(ProxyTest, HostsOfNoProxyAreReachedDirectly)
{
    KORVANE_REQUIRE_PROGRAMS(kTinyProxyProgram);
    sandbox.SetApproval("grant");
    TinyProxy proxy(folder.Path());
    AddProduct(Product("E2eNoProxy"));
    StartServer();

    const auto run =
        RunUpdater(UpdaterPath(), UpdaterArguments("E2eNoProxy", server->BaseUrl()),
                   WithProxyVariables({{"http_proxy", proxy.Url()}, {"no_proxy", "127.0.0.1"}}));
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(InstalledPayload("E2eNoProxy"), PayloadContent("E2eNoProxy", "1.2.3"));
    EXPECT_TRUE(proxy.Requests().empty());
    EXPECT_FALSE(server->Requests().empty());
}

// tinyproxy passes on what the server sends, so a connection that the server
// drops in the middle of the file (its fault switch) reaches the updater as a
// proxy that drops it: the download resumes through the proxy.
TEST_F(ProxyTest, ADownloadCutOffBehindTheProxyResumesThroughIt)
{
    KORVANE_REQUIRE_PROGRAMS(kTinyProxyProgram);
    sandbox.SetApproval("grant");
    TinyProxy proxy(folder.Path());
    auto product = Product("E2eProxyResume");
    product.paddingBytes = 300000;
    const std::string installer = AddProduct(product);
    ServerOptions options;
    options.faults.push_back(installer + ":drop=40000:2");
    StartServer(options);

    const auto run =
        RunUpdater(UpdaterPath(), UpdaterArguments("E2eProxyResume", server->BaseUrl()),
                   WithProxyVariables({{"http_proxy", proxy.Url()}}));
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(InstalledPayload("E2eProxyResume"), PayloadContent("E2eProxyResume", "1.2.3"));
    // Each of the three attempts checks the release record again first.
    EXPECT_EQ(proxy.Count("GET", "/files/" + installer + ".release"), 3u);
    EXPECT_EQ(proxy.Count("GET", "/files/" + installer), 6u);
    size_t resumed = 0;
    for (const auto& request : server->Requests())
        resumed += request.uri == "/files/" + installer && request.headers.count("Range") == 1;
    EXPECT_EQ(resumed, 2u);
}

// Each ends as an unreachable server does: status 1, no window, nothing
// relaunched, and nothing asked of the server around the proxy.
TEST_F(ProxyTest, ProxiesThatCannotBeUsedEndTheUpdateWithStatusOne)
{
    KORVANE_REQUIRE_PROGRAMS(kTinyProxyProgram);
    // The product is there to be served, so a run that got past its proxy would find a release,
    // and the checks for status 1 and for an empty server log would fail.
    AddProduct(Product("E2eProxyRefused"));
    StartServer();
    StartHttpsServer();
    TinyProxy refusing(folder.Path(), {"", "", {1}});
    TempDir guardedFolder{"kg"};
    TinyProxy guarded(guardedFolder.Path(), {kUser, kPassword, {}});
    // Nothing is started on this port, so a connection to it is refused at once.
    const std::string down = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    // It shows a certificate of an authority that nobody trusts: the test's
    // "untrusted" server stands behind every tunnel it answers.
    TempDir untrustedFolder{"ku"};
    const auto untrustedCertificates = MakeTestCertificates(untrustedFolder.Path(), "untrusted");
    ServerOptions untrustedOptions;
    untrustedOptions.catalog = catalog.Folder();
    untrustedOptions.certificate = untrustedCertificates.serverCertificate;
    untrustedOptions.privateKey = untrustedCertificates.serverKey;
    ServerProcess untrusted(untrustedOptions, untrustedFolder.Path());
    const std::string untrustedBase = untrusted.BaseUrl();
    InterceptingProxy intercepting(
        static_cast<unsigned short>(std::stoi(untrustedBase.substr(untrustedBase.rfind(':') + 1))));

    struct Case
    {
        std::string name;
        std::string server;
        Environment environment;
        std::string reason;  // the line on standard error, a regular expression
    };
    // The line of a start that failed for reason, wrapped as wrapper says.
    const auto startFailed = [](Failure wrapper, const std::string& reason)
    {
        // The patterns nest: reason fills the wrapper's REASON, and the result fills that of
        // StartFailed. The closing line break belongs to the pattern because the whole of standard
        // error is matched.
        return "updater: " +
               FailurePattern(Failure::StartFailed,
                              {{"SKU", "E2eProxyRefused"},
                               {"REASON", FailurePattern(wrapper, {{"REASON", reason}})}}) +
               "\n";
    };
    const auto unreachable = [&](const std::string& reason)
    { return startFailed(Failure::ServerUnreachable, reason); };
    const auto cannotConnect = [](const std::string& error) {
        return FailurePattern(Failure::CannotConnect, {{"URL", ".*"}, {"ERROR", error}});
    };
    const auto proxyUnusable = [](const std::string& variable, const std::string& why) {
        return FailurePattern(Failure::ProxyUnusable, {{"VARIABLE", variable}, {"WHY", why}});
    };
    // The proxy is the culprit: the line names it, without its password, and
    // the variable that named it.
    const auto atProxy = [&](Failure failure, const std::string& address,
                             const std::string& variable, const std::string& error = "")
    {
        // The error goes in as both WHY and ERROR, so that one lambda serves the different
        // failures below.
        return startFailed(Failure::ProxyFailed,
                           FailurePattern(failure, {{"PROXY", Escaped(address)},
                                                    {"VARIABLE", variable},
                                                    {"URL", "https?://[^ ]+"},
                                                    {"WHY", error},
                                                    {"ERROR", error}}));
    };
    const std::string guardedAddress = "127.0.0.1:" + std::to_string(guarded.Port());
    const Case cases[] = {
        {"a proxy that refuses CONNECT", https_->BaseUrl(),
         WithProxyVariables({{"https_proxy", refusing.Url()}}, TrustTestAuthority()),
         atProxy(Failure::ProxyRefusedTunnel, "127.0.0.1:" + std::to_string(refusing.Port()),
                 "https_proxy", ".*")},
        {"a proxy that shows another certificate", https_->BaseUrl(),
         WithProxyVariables({{"https_proxy", intercepting.Url()}}, TrustTestAuthority()),
         unreachable(FailurePattern(
             Failure::ThroughProxy,
             {{"REASON", cannotConnect(".*certificate verify failed.*")},
              {"PROXY", Escaped(intercepting.Url().substr(7))},
              {"VARIABLE", "https_proxy"}}))},
        {"a proxy that is down", server->BaseUrl(),
         WithProxyVariables({{"http_proxy", std::string("http://") + kUser + ":" + kPassword +
                                                "@" + down}}),
         atProxy(Failure::ProxyUnreachable, down, "http_proxy", "Connection refused")},
        {"a proxy that wants credentials", server->BaseUrl(),
         WithProxyVariables({{"all_proxy", guarded.Url()}}),
         atProxy(Failure::ProxyWantsCredentials, guardedAddress, "all_proxy")},
        {"a proxy that wants credentials for a tunnel", https_->BaseUrl(),
         WithProxyVariables({{"HTTPS_PROXY", guarded.Url()}}, TrustTestAuthority()),
         atProxy(Failure::ProxyWantsCredentials, guardedAddress, "HTTPS_PROXY")},
        // tinyproxy answers wrong credentials with 401, not 407: a tunnel's
        // refusal is the proxy's own all the same.
        {"a proxy that refuses the credentials given", https_->BaseUrl(),
         WithProxyVariables({{"https_proxy", guarded.Url(kUser, "not-the-password")}},
                            TrustTestAuthority()),
         atProxy(Failure::ProxyRefusedTunnel, guardedAddress, "https_proxy", "Unauthorized")},
        {"a malformed proxy URL", server->BaseUrl(),
         WithProxyVariables(
             {{"http_proxy", std::string("http://") + kUser + ":" + kPassword + "@127.0.0.1:0"}}),
         unreachable(proxyUnusable("http_proxy", "its port is not a number .*"))},
        {"a proxy of an unknown scheme", server->BaseUrl(),
         WithProxyVariables({{"ALL_PROXY", "socks5://127.0.0.1:1080"}}),
         unreachable(proxyUnusable("ALL_PROXY", "its scheme \"socks5\" is not supported .*"))},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto run =
            RunUpdater(UpdaterPath(), UpdaterArguments("E2eProxyRefused", c.server), c.environment);
        EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
        EXPECT_FALSE(RelaunchHappened());
        // regex_match wants the whole output to fit, so a second line on standard error fails the
        // case too.
        EXPECT_TRUE(std::regex_match(run.err, std::regex(c.reason))) << run.err;
        EXPECT_EQ(run.err.find(kPassword), std::string::npos);
    }
    // A refused tunnel is asked for once and not tried again.
    EXPECT_EQ(refusing.Count("CONNECT", HostAndPort(https_->BaseUrl())), 1u);
    // Shows that the certificate failure was met behind this proxy and not on a direct connection.
    EXPECT_FALSE(intercepting.RequestLines().empty());
    // Checked after all cases, so it covers each row that names the plain server: none of them
    // fell back to a direct request.
    EXPECT_TRUE(server->Requests().empty());
}

}  // namespace
}  // namespace Korvane::Test
