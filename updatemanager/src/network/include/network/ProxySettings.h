// Which proxy a request goes through, read from the environment variables
// that curl reads, the way curl reads them, so that the updater reaches out
// wherever the user's other tools do:
//   https URLs  https_proxy, else HTTPS_PROXY
//   http URLs   http_proxy (lower case only: a CGI program gets HTTP_PROXY
//               from a request's "Proxy:" header)
//   both        then all_proxy, else ALL_PROXY
//   no_proxy, else NO_PROXY: hosts that are reached directly
// The first of a URL's variables that is set decides, even when it is empty
// (an empty value means no proxy). A proxy is "[http://][user[:password]@]
// host[:port][/...]"; without a port it is 1080, as with curl. Only HTTP
// proxies are supported (HTTPS is tunnelled through them with CONNECT).
//
// Everything here but ReadProxyEnvironment is a pure function of its
// arguments (any thread): the values come from outside the program.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Korvane::UpdateManager
{

// The proxy variables that are set, by name.
using ProxyEnvironment = std::map<std::string, std::string>;

struct ProxyServer
{
    std::string host;  // a name or an address; IPv6 without brackets
    uint16_t port = 0;
    std::string username;  // percent-decoded; empty: no authentication
    std::string password;  // never to be logged

    // "host:port" (an IPv6 address in brackets): how lines name the proxy,
    // without its user name or password.
    std::string Address() const;

    bool operator==(const ProxyServer& other) const;
    bool operator!=(const ProxyServer& other) const { return !(*this == other); }
};

struct ProxyChoice
{
    enum class Kind
    {
        Direct,  // no variable names a proxy for the URL, or no_proxy matched
        Proxy,   // through server
        Invalid  // the deciding variable holds no usable proxy
    };
    Kind kind = Kind::Direct;
    ProxyServer server;
    // The variable that decided (no_proxy's name when it matched); empty when
    // no variable was set.
    std::string variable;
    // For Invalid: what is wrong with the value. Never quotes the value, which
    // may hold a password.
    std::string problem;
};

// The proxy variables of this process's environment.
ProxyEnvironment ReadProxyEnvironment();

// The proxy for a request to host (as a URL gives it, brackets allowed).
ProxyChoice ChooseProxy(const ProxyEnvironment& environment, bool https, const std::string& host);

// Reads one proxy value; false with the problem set when it is malformed or
// names a scheme other than http. An empty value is malformed here (the
// caller decides that it means no proxy).
bool ParseProxyUrl(const std::string& value, ProxyServer& server, std::string& problem);

// True when host is listed in a no_proxy value: "*" alone matches every
// host; otherwise entries separated by commas or blanks are host names that
// match themselves and every name below them (a leading "." changes nothing),
// IPv4 and IPv6 addresses, and address ranges written as address/bits.
// Names are compared without regard to case; no name is resolved.
bool NoProxyMatches(const std::string& noProxy, const std::string& host);

}  // namespace Korvane::UpdateManager
