// The proxy variables as curl reads them: the URL of a proxy, the hosts of
// no_proxy, and which variable decides for a request.
#include <gtest/gtest.h>

#include "network/ProxySettings.h"

namespace Korvane::Test
{
namespace
{

using UpdateManager::ChooseProxy;
using UpdateManager::NoProxyMatches;
using UpdateManager::ParseProxyUrl;
using UpdateManager::ProxyChoice;
using UpdateManager::ProxyEnvironment;
using UpdateManager::ProxyServer;

TEST(ProxyUrl, UsableValuesGiveHostPortAndCredentials)
{
    struct Case
    {
        const char* value;
        ProxyServer expected;
    };
    const Case cases[] = {
        {"http://proxy.example:3128", {"proxy.example", 3128, "", ""}},
        {"proxy.example:3128", {"proxy.example", 3128, "", ""}},
        {"proxy.example", {"proxy.example", 1080, "", ""}},
        {"HTTP://Proxy-1.example:8080/", {"Proxy-1.example", 8080, "", ""}},
        {"http://proxy:", {"proxy", 1080, "", ""}},
        {"http://127.0.0.1:3128/any/path?query#part", {"127.0.0.1", 3128, "", ""}},
        {"http://[::1]:3128", {"::1", 3128, "", ""}},
        {"http://[fd00::5]", {"fd00::5", 1080, "", ""}},
        {"http://user:secret@proxy:3128", {"proxy", 3128, "user", "secret"}},
        {"http://user@proxy:3128", {"proxy", 3128, "user", ""}},
        {"http://us%3Aer:p%40ss%3Aword@proxy:3128", {"proxy", 3128, "us:er", "p@ss:word"}},
        {"http://user:pass:with:colons@proxy", {"proxy", 1080, "user", "pass:with:colons"}},
        {"http://user:p@ss@proxy:3", {"proxy", 3, "user", "p@ss"}},
        {"http://proxy:65535", {"proxy", 65535, "", ""}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        ProxyServer server;
        std::string problem;
        ASSERT_TRUE(ParseProxyUrl(c.value, server, problem)) << problem;
        EXPECT_EQ(server.host, c.expected.host);
        EXPECT_EQ(server.port, c.expected.port);
        EXPECT_EQ(server.username, c.expected.username);
        EXPECT_EQ(server.password, c.expected.password);
    }
}

// Each problem says what is wrong without repeating the value, which may
// hold a password ("secret" in every case that has one).
TEST(ProxyUrl, MalformedValuesAndOtherSchemesAreRefusedWithoutTheirPassword)
{
    struct Case
    {
        const char* value;
        const char* problem;
    };
    const Case cases[] = {
        {"", "it is empty"},
        {"socks5://user:secret@proxy:1080", "its scheme \"socks5\" is not supported"},
        {"https://user:secret@proxy:443", "its scheme \"https\" is not supported"},
        {"user:sec://ret@proxy", "it is not a proxy URL"},
        {"http://", "it names no host"},
        {"http://user:secret@", "it names no host"},
        {"http://:3128", "it names no host"},
        {"http://proxy:0", "its port is not a number"},
        {"http://proxy:65536", "its port is not a number"},
        {"http://proxy:123456", "its port is not a number"},
        {"http://proxy:31a8", "its port is not a number"},
        {"http://proxy:3128:80", "its port is not a number"},
        {"http://proxy:-1", "its port is not a number"},
        {"http://user:secret@pro xy:3128", "it holds a blank or a control character"},
        {" http://proxy:3128", "it holds a blank or a control character"},
        {"http://proxy:3128\n", "it holds a blank or a control character"},
        {"http://[::1:3128", "its IPv6 address is malformed"},
        {"http://[not-an-address]:3128", "its IPv6 address is malformed"},
        {"http://[::1]3128", "its IPv6 address is malformed"},
        {"http://::1:3128", "it names no host"},
        {"http://pro%78y:3128", "its host is not a host name or an address"},
        {"http://user:secr%zzet@proxy:3128", "not properly percent-encoded"},
        {"http://user:secret%4@proxy:3128", "not properly percent-encoded"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        ProxyServer server;
        std::string problem;
        EXPECT_FALSE(ParseProxyUrl(c.value, server, problem));
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        EXPECT_EQ(problem.find("secret"), std::string::npos) << problem;
        EXPECT_TRUE(server.password.empty());
    }
}

TEST(NoProxy, NamesSuffixesAddressesAndRangesMatchAsCurlMatchesThem)
{
    struct Case
    {
        const char* noProxy;
        const char* host;
        bool matches;
    };
    const Case cases[] = {
        {"*", "anything.example", true},
        {" * ", "127.0.0.1", true},
        {"*", "[::1]", true},
        {"*,other.example", "anything.example", false},  // "*" counts only alone
        {"", "example.com", false},
        {"example.com", "example.com", true},
        {"example.com", "www.example.com", true},
        {"example.com", "a.b.example.com", true},
        {"example.com", "badexample.com", false},
        {"example.com", "example.com.evil", false},
        {"www.example.com", "example.com", false},
        {".example.com", "example.com", true},
        {".example.com", "www.example.com", true},
        {"EXAMPLE.com", "www.Example.COM", true},
        {"example.com.", "example.com", true},
        {"example.com", "example.com.", true},
        {"one.example,two.example", "two.example", true},
        {"one.example two.example", "two.example", true},
        {" one.example ,\ttwo.example ", "one.example", true},
        {",,, ,", "example.com", false},
        {".", "example.com", false},
        {"localhost", "localhost", true},
        {"localhost", "127.0.0.1", false},  // nothing is resolved
        {"127.0.0.1", "localhost", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"10.1.2.3.", "10.1.2.3.", true},  // once found by fuzzing
        {"10.1.2.3", "10.1.2.3.", true},
        {"10.0.0.0/8", "10.200.3.4", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.0/24", "192.168.1.255", true},
        {"192.168.1.0/25", "192.168.1.200", false},
        {"192.168.1.128/25", "192.168.1.200", true},
        {"10.0.0.0/33", "10.0.0.1", false},
        {"10.0.0.0/x", "10.0.0.0", false},
        {"10.0.0.0/", "10.0.0.0", false},
        {"example.com", "10.0.0.1", false},
        {"::1", "[::1]", true},
        {"[::1]", "[::1]", true},
        {"::1", "::1", true},
        {"::1", "[::2]", false},
        {"fd00::/8", "[fd12:3456::1]", true},
        {"fd00::/8", "[fe80::1]", false},
        {"fd00::/129", "[fd00::]", false},
        {"127.0.0.1", "[::1]", false},
        {"::1", "127.0.0.1", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.noProxy) + " / " + c.host);
        EXPECT_EQ(NoProxyMatches(c.noProxy, c.host), c.matches);
    }
}

TEST(ProxyChoice, TheFirstSetVariableOfTheSchemeDecides)
{
    using Kind = ProxyChoice::Kind;
    struct Case
    {
        const char* name;
        ProxyEnvironment environment;
        bool https;
        Kind kind;
        const char* variable;
        const char* proxyHost;
    };
    const Case cases[] = {
        {"nothing set", {}, true, Kind::Direct, "", ""},
        {"https_proxy", {{"https_proxy", "a:1"}}, true, Kind::Proxy, "https_proxy", "a"},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", "b:2"}}, true, Kind::Proxy, "HTTPS_PROXY", "b"},
        {"lower case first",
         {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}},
         true,
         Kind::Proxy,
         "https_proxy",
         "a"},
        {"https_proxy is not for http", {{"https_proxy", "a:1"}}, false, Kind::Direct, "", ""},
        {"http_proxy", {{"http_proxy", "c:3"}}, false, Kind::Proxy, "http_proxy", "c"},
        {"HTTP_PROXY is never read", {{"HTTP_PROXY", "c:3"}}, false, Kind::Direct, "", ""},
        {"http_proxy is not for https", {{"http_proxy", "c:3"}}, true, Kind::Direct, "", ""},
        {"all_proxy for http", {{"all_proxy", "d:4"}}, false, Kind::Proxy, "all_proxy", "d"},
        {"all_proxy for https", {{"all_proxy", "d:4"}}, true, Kind::Proxy, "all_proxy", "d"},
        {"ALL_PROXY", {{"ALL_PROXY", "e:5"}}, true, Kind::Proxy, "ALL_PROXY", "e"},
        {"all_proxy before ALL_PROXY",
         {{"all_proxy", "d:4"}, {"ALL_PROXY", "e:5"}},
         false,
         Kind::Proxy,
         "all_proxy",
         "d"},
        {"scheme's variable before all_proxy",
         {{"HTTPS_PROXY", "b:2"}, {"all_proxy", "d:4"}},
         true,
         Kind::Proxy,
         "HTTPS_PROXY",
         "b"},
        {"an empty variable means no proxy",
         {{"https_proxy", ""}, {"all_proxy", "d:4"}},
         true,
         Kind::Direct,
         "https_proxy",
         ""},
        {"no_proxy matches",
         {{"https_proxy", "a:1"}, {"no_proxy", "server.example"}},
         true,
         Kind::Direct,
         "no_proxy",
         ""},
        {"NO_PROXY matches",
         {{"http_proxy", "a:1"}, {"NO_PROXY", ".example"}},
         false,
         Kind::Direct,
         "NO_PROXY",
         ""},
        {"no_proxy before NO_PROXY",
         {{"https_proxy", "a:1"}, {"no_proxy", "other.example"}, {"NO_PROXY", "*"}},
         true,
         Kind::Proxy,
         "https_proxy",
         "a"},
        {"no_proxy for another host",
         {{"https_proxy", "a:1"}, {"no_proxy", "other.example"}},
         true,
         Kind::Proxy,
         "https_proxy",
         "a"},
        {"unsupported scheme",
         {{"https_proxy", "socks5://a:1"}},
         true,
         Kind::Invalid,
         "https_proxy",
         ""},
        {"malformed ALL_PROXY", {{"ALL_PROXY", "a:port"}}, false, Kind::Invalid, "ALL_PROXY", ""},
        {"no_proxy before a malformed proxy",
         {{"https_proxy", "socks5://a:1"}, {"no_proxy", "*"}},
         true,
         Kind::Direct,
         "no_proxy",
         ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ProxyChoice choice = ChooseProxy(c.environment, c.https, "server.example");
        EXPECT_EQ(choice.kind, c.kind);
        EXPECT_EQ(choice.variable, c.variable);
        EXPECT_EQ(choice.server.host, c.proxyHost);
        EXPECT_EQ(choice.problem.empty(), c.kind != Kind::Invalid);
    }
}

}  // namespace
}  // namespace Korvane::Test
