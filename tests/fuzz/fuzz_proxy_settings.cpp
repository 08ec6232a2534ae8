// The proxy variables come from the user's environment, which scripts and
// other programs fill: the input is a proxy value, a no_proxy value and a
// host, one per line. Properties: an accepted proxy has a host and a port
// and reads back the same from its own rendering; a refusal never repeats the
// value (it may hold a password) beyond a well-formed scheme name; "*" and a
// list that names the host match it; a choice of Proxy is always a value
// that parses.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "network/ProxySettings.h"

using namespace Korvane::UpdateManager;

namespace
{
void Require(bool property)
{
    if (!property)
        std::abort();
}

std::string NextLine(const std::string& text, size_t& position)
{
    if (position > text.size())
        return {};
    const auto end = text.find('\n', position);
    const std::string line =
        text.substr(position, end == std::string::npos ? std::string::npos : end - position);
    position = end == std::string::npos ? text.size() + 1 : end + 1;
    return line;
}

std::string PercentEncoded(const std::string& text)
{
    static const char* const kHex = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text)
    {
        encoded += '%';
        encoded += kHex[c >> 4];
        encoded += kHex[c & 15];
    }
    return encoded;
}

bool IsSchemeCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '.';
}

void CheckProxyUrl(const std::string& value)
{
    ProxyServer server;
    std::string problem;
    if (!ParseProxyUrl(value, server, problem))
    {
        Require(!problem.empty() && server.password.empty() && server.username.empty());
        // The only part of the value a refusal names is a scheme, in quotes.
        const auto open = problem.find('"');
        if (open != std::string::npos)
        {
            const auto close = problem.find('"', open + 1);
            Require(close != std::string::npos);
            const std::string scheme = problem.substr(open + 1, close - open - 1);
            Require(value.compare(0, scheme.size() + 3, scheme + "://") == 0);
            for (char c : scheme)
                Require(IsSchemeCharacter(c));
        }
        return;
    }
    Require(!server.host.empty() && server.port > 0);
    const bool numeric6 = server.host.find(':') != std::string::npos;
    const std::string rendered = "http://" + PercentEncoded(server.username) + ":" +
                                 PercentEncoded(server.password) + "@" +
                                 (numeric6 ? "[" + server.host + "]" : server.host) + ":" +
                                 std::to_string(server.port);
    ProxyServer again;
    Require(ParseProxyUrl(rendered, again, problem) && again == server);
}

void CheckNoProxy(const std::string& noProxy, const std::string& host)
{
    const bool matches = NoProxyMatches(noProxy, host);
    Require(NoProxyMatches("*", host));
    // One more entry can only add hosts ("*" counts only alone).
    const auto first = noProxy.find_first_not_of(" \t\n\r\f\v");
    const auto last = noProxy.find_last_not_of(" \t\n\r\f\v");
    const bool wildcard = first != std::string::npos && noProxy.substr(first, last - first + 1) == "*";
    if (matches && !wildcard)
        Require(NoProxyMatches(noProxy + ",unrelated.invalid", host));
    const bool plainHost = !host.empty() && host.find_first_of(", \t\n\r\f\v/*") == std::string::npos;
    if (plainHost && host.front() != '.' && host.front() != '[')
        Require(NoProxyMatches(noProxy + "," + host, host));
}

void CheckChoice(const std::string& value, const std::string& noProxy, const std::string& host)
{
    for (const bool https : {false, true})
    {
        const ProxyChoice choice = ChooseProxy(
            {{https ? "HTTPS_PROXY" : "http_proxy", value}, {"NO_PROXY", noProxy}}, https, host);
        ProxyServer server;
        std::string problem;
        const bool parses = ParseProxyUrl(value, server, problem);
        if (choice.kind == ProxyChoice::Kind::Proxy)
            Require(parses && choice.server == server);
        if (choice.kind == ProxyChoice::Kind::Invalid)
            Require(!parses && choice.problem == problem);
        if (NoProxyMatches(noProxy, host))
            Require(choice.kind == ProxyChoice::Kind::Direct);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t position = 0;
    const std::string value = NextLine(text, position);
    const std::string noProxy = NextLine(text, position);
    const std::string host = NextLine(text, position);
    CheckProxyUrl(value);
    CheckNoProxy(noProxy, host);
    CheckChoice(value, noProxy, host);
    return 0;
}
