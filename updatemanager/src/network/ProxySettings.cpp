/*
 * Decides from environment variables whether a request to a host goes through an HTTP proxy, and
 * through which one. ReadProxyEnvironment takes a snapshot of the variables; ChooseProxy works on
 * that snapshot alone, asking NoProxyMatches first and passing the selected value to ParseProxyUrl
 * only if the host is not exempt. Parsing fills a ProxyServer or gives a problem text that reads
 * as the end of a sentence. No state is kept between calls, and hosts are compared as text or
 * address bytes, without name lookups.
 */
#include "network/ProxySettings.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>

namespace Korvane::UpdateManager
{

namespace
{
// Used when the proxy value gives no port, and also when it ends in a bare colon, as in "proxy:".
constexpr uint16_t kDefaultProxyPort = 1080;

// A name that ChooseProxy looks up must be listed here as well, or the snapshot never holds it.
// Uppercase HTTP_PROXY is in neither place; in a CGI process that name can carry a client's Proxy
// header.
const char* const kVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy",
                                  "ALL_PROXY",   "no_proxy",    "NO_PROXY"};

// Folds ASCII letters only, so the result does not depend on the locale as tolower would.
char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = LowerAscii(c);
    return text;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Returns -1 for a character that is no hex digit, which PercentDecode takes as a malformed
// escape.
int HexValue(char c)
{
    if (IsDigit(c))
        return c - '0';
    const char lower = LowerAscii(c);
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

bool IsSchemeName(const std::string& text)
{
    if (text.empty() || !IsAlpha(text[0]))
        return false;
    for (char c : text)
    {
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

bool IsHostName(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text)
    {
        if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '.' && c != '_')
            return false;
    }
    return true;
}

// On failure decoded may hold the part read so far; ParseProxyUrl clears the server in that case.
bool PercentDecode(const std::string& text, std::string& decoded)
{
    decoded.clear();
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            decoded += text[i];
            continue;
        }
        // Two characters must follow the '%'. "%41" has size 3, so 0 + 2 passes and gives 4 * 16 +
        // 1 = 65, 'A'; "%4" is refused.
        if (i + 2 >= text.size())
            return false;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0)
            return false;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// Digits only, 1 to 65535.
bool ReadPort(const std::string& text, uint16_t& port)
{
    // At most five digits keeps value at 99999 or less, so the sum cannot overflow before the
    // range check. port is written only on success.
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text)
    {
        if (!IsDigit(c))
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// Splits "host", "host:port" or "[v6]:port". On failure server may already hold a host, so the
// caller has to reset it.
bool ReadHostAndPort(const std::string& text, ProxyServer& server, std::string& problem)
{
    std::string portText;
    bool hasPort = false;
    if (!text.empty() && text[0] == '[')
    {
        const auto close = text.find(']');
        in6_addr unused{};
        if (close == std::string::npos ||
            inet_pton(AF_INET6, text.substr(1, close - 1).c_str(), &unused) != 1)
        {
            problem = "its IPv6 address is malformed";
            return false;
        }
        // Stored without brackets, the form inet_pton accepts; ProxyServer::Address puts them
        // back.
        server.host = text.substr(1, close - 1);
        const std::string after = text.substr(close + 1);
        if (!after.empty() && after[0] != ':')
        {
            problem = "its IPv6 address is malformed";
            return false;
        }
        hasPort = !after.empty();
        portText = hasPort ? after.substr(1) : "";
    }
    else
    {
        // The first colon ends the host, so an IPv6 address must be bracketed: "fe80::1" would
        // give host "fe80" and port text ":1", which ReadPort refuses.
        const auto colon = text.find(':');
        server.host = text.substr(0, colon);
        hasPort = colon != std::string::npos;
        portText = hasPort ? text.substr(colon + 1) : "";
        if (server.host.empty())
        {
            problem = "it names no host";
            return false;
        }
        if (!IsHostName(server.host))
        {
            problem = "its host is not a host name or an address";
            return false;
        }
    }
    // Set before ReadPort, which is skipped when the port text is empty.
    server.port = kDefaultProxyPort;
    if (hasPort && !portText.empty() && !ReadPort(portText, server.port))
    {
        problem = "its port is not a number from 1 to 65535";
        return false;
    }
    return true;
}

// A variable that is set but empty counts as found and hides the names after it. The name is
// returned with the value so that ChooseProxy can report which variable decided.
std::optional<std::pair<std::string, std::string>> FirstSet(
    const ProxyEnvironment& environment, std::initializer_list<const char*> names)
{
    for (const char* name : names)
    {
        const auto found = environment.find(name);
        if (found != environment.end())
            return *found;
    }
    return std::nullopt;
}

// The first bits of two addresses of size bytes are equal. No bits, or more
// than the address has, compare the whole address, as curl does.
bool SamePrefix(const unsigned char* a, const unsigned char* b, size_t size, unsigned bits)
{
    if (bits == 0 || bits > size * 8)
        bits = static_cast<unsigned>(size * 8);
    const size_t whole = bits / 8;
    if (std::memcmp(a, b, whole) != 0)
        return false;
    const unsigned rest = bits % 8;
    // Also keeps the read below in bounds: with a full-length prefix, whole equals size and
    // a[whole] would lie past the address.
    if (rest == 0)
        return true;
    const unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
    return (a[whole] & mask) == (b[whole] & mask);
}

// An address entry, "address" or "address/bits", against an address host.
bool AddressEntryMatches(std::string entry, int family, const unsigned char* host)
{
    if (entry.size() > 1 && entry.front() == '[')
    {
        const auto close = entry.find(']');
        if (close == std::string::npos)
            return false;
        // Drops only the brackets and keeps what follows, so "[fe80::]/10" becomes "fe80::/10".
        entry = entry.substr(1, close - 1) + entry.substr(close + 1);
    }
    const size_t size = family == AF_INET ? 4 : 16;
    unsigned bits = 0;
    const auto slash = entry.find('/');
    if (slash != std::string::npos)
    {
        const std::string digits = entry.substr(slash + 1);
        // Three digits are enough for 128 and keep bits from overflowing.
        if (digits.empty() || digits.size() > 3)
            return false;
        for (char c : digits)
        {
            if (!IsDigit(c))
                return false;
            bits = bits * 10 + static_cast<unsigned>(c - '0');
        }
        // A range wider than the address is no range at all.
        if (bits > size * 8)
            return false;
        entry = entry.substr(0, slash);
    }
    // As with names, and as the host was read: "10.0.0.1." is 10.0.0.1.
    if (!entry.empty() && entry.back() == '.')
        entry.pop_back();
    std::array<unsigned char, 16> network{};
    // Parsed in the host's family, so a name or an address of the other family simply does not
    // match.
    if (inet_pton(family, entry.c_str(), network.data()) != 1)
        return false;
    return SamePrefix(network.data(), host, size, bits);
}

// Matches the domain itself and its subdomains. host must already be lower case and without its
// final dot, as NoProxyMatches prepares it; only the entry is normalised here.
bool NameEntryMatches(std::string entry, const std::string& host)
{
    if (!entry.empty() && entry.front() == '.')
        entry.erase(0, 1);
    if (!entry.empty() && entry.back() == '.')
        entry.pop_back();
    if (entry.empty())
        return false;
    entry = Lower(entry);
    if (host == entry)
        return true;
    return host.size() > entry.size() &&
           host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
           host[host.size() - entry.size() - 1] == '.';
}

bool IsSeparator(char c)
{
    return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string Trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    return text.substr(first, last - first + 1);
}
}  // namespace

// A colon in host can only come from an IPv6 address, as ReadHostAndPort allows none in names.
// "::1" with port 1080 gives "[::1]:1080".
std::string ProxyServer::Address() const
{
    const bool numeric6 = host.find(':') != std::string::npos;
    return (numeric6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool ProxyServer::operator==(const ProxyServer& other) const
{
    return host == other.host && port == other.port && username == other.username &&
           password == other.password;
}

// An unset variable stays out of the map while an empty one is stored as "", a difference
// ChooseProxy relies on. getenv must not run while another thread changes the environment.
ProxyEnvironment ReadProxyEnvironment()
{
    ProxyEnvironment environment;
    for (const char* name : kVariables)
    {
        if (const char* value = std::getenv(name))
            environment[name] = value;
    }
    return environment;
}

// On failure server is back at its defaults and problem is set; on success problem is left
// untouched.
bool ParseProxyUrl(const std::string& value, ProxyServer& server, std::string& problem)
{
    server = ProxyServer{};
    if (value.empty())
    {
        problem = "it is empty";
        return false;
    }
    for (char c : value)
    {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // refused as control characters.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
        {
            problem = "it holds a blank or a control character";
            return false;
        }
    }
    std::string rest = value;
    const auto schemeEnd = value.find("://");
    if (schemeEnd != std::string::npos)
    {
        const std::string scheme = value.substr(0, schemeEnd);
        // Only a well-formed scheme is named: the text before "://" may be
        // part of a password.
        if (!IsSchemeName(scheme))
        {
            problem = "it is not a proxy URL";
            return false;
        }
        if (Lower(scheme) != "http")
        {
            problem = "its scheme \"" + scheme + "\" is not supported (only http:// proxies are)";
            return false;
        }
        rest = value.substr(schemeEnd + 3);
    }
    // A path, query or fragment after the host means nothing for a proxy.
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' is taken, so a raw '@' in the password survives: "u:p@ss@proxy:8080" has host
    // "proxy". A raw '/', '?' or '#' has already cut the authority short and must be
    // percent-encoded.
    const auto at = authority.rfind('@');
    if (at != std::string::npos)
    {
        const std::string userInfo = authority.substr(0, at);
        const auto colon = userInfo.find(':');
        // Split at the first colon before decoding, so a password may contain colons and a user
        // name may contain "%3A".
        if (!PercentDecode(userInfo.substr(0, colon), server.username) ||
            (colon != std::string::npos &&
             !PercentDecode(userInfo.substr(colon + 1), server.password)))
        {
            problem = "its user name or password is not properly percent-encoded";
            server = ProxyServer{};
            return false;
        }
    }
    const std::string hostAndPort = at == std::string::npos ? authority : authority.substr(at + 1);
    if (!ReadHostAndPort(hostAndPort, server, problem))
    {
        server = ProxyServer{};
        return false;
    }
    return true;
}

bool NoProxyMatches(const std::string& noProxy, const std::string& host)
{
    // The wildcard works only as the whole list; inside a longer list "*" is compared like an
    // ordinary entry.
    if (Trimmed(noProxy) == "*")
        return true;
    std::string name = Lower(host);
    if (name.size() > 1 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    if (name.empty())
        return false;

    // family stays 0 for a host that is a name. Addresses are compared as bytes, so different
    // spellings of one IPv6 address are equal.
    std::array<unsigned char, 16> address{};
    int family = 0;
    if (inet_pton(AF_INET, name.c_str(), address.data()) == 1)
        family = AF_INET;
    else if (inet_pton(AF_INET6, name.c_str(), address.data()) == 1)
        family = AF_INET6;

    size_t position = 0;
    while (position < noProxy.size())
    {
        while (position < noProxy.size() && IsSeparator(noProxy[position]))
            ++position;
        size_t end = position;
        while (end < noProxy.size() && !IsSeparator(noProxy[end]))
            ++end;
        if (end > position)
        {
            const std::string entry = noProxy.substr(position, end - position);
            const bool matches = family != 0 ? AddressEntryMatches(entry, family, address.data())
                                             : NameEntryMatches(entry, name);
            if (matches)
                return true;
        }
        // Each pass either consumes an entry or has reached the end of the list, so the loop
        // terminates.
        position = end;
    }
    return false;
}

// The no_proxy list comes first, so an exempt host is not affected by a malformed proxy value.
// Lowercase names win over uppercase ones, and all_proxy is the fallback for both schemes.
ProxyChoice ChooseProxy(const ProxyEnvironment& environment, bool https, const std::string& host)
{
    ProxyChoice choice;
    const auto noProxy = FirstSet(environment, {"no_proxy", "NO_PROXY"});
    if (noProxy && NoProxyMatches(noProxy->second, host))
    {
        choice.variable = noProxy->first;
        return choice;
    }
    const auto proxy = https ? FirstSet(environment, {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                                      "ALL_PROXY"})
                             : FirstSet(environment, {"http_proxy", "all_proxy", "ALL_PROXY"});
    if (!proxy)
        return choice;
    choice.variable = proxy->first;
    // An empty value turns the proxy off for this scheme: with https_proxy="" a filled all_proxy
    // is not consulted. variable still names the one that decided.
    if (proxy->second.empty())
        return choice;
    if (ParseProxyUrl(proxy->second, choice.server, choice.problem))
        choice.kind = ProxyChoice::Kind::Proxy;
    else
        choice.kind = ProxyChoice::Kind::Invalid;
    return choice;
}

}  // namespace Korvane::UpdateManager
