// Proxies for the tests, as real processes and sockets on loopback:
// tinyproxy (Debian's small HTTP proxy) with a configuration written for the
// test, whose log tells which requests went through it; and an intercepting
// proxy that answers every CONNECT itself and tunnels it to a server of the
// test's choosing, the way a proxy that inspects TLS would. Each object is
// used by one test thread and stops its proxy when it goes away.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Sandbox.h"

namespace Korvane::Test
{

// The program a TinyProxy runs, as Debian's package installs it.
constexpr const char* kTinyProxyProgram = "/usr/bin/tinyproxy";

struct TinyProxyOptions
{
    // Both set: every request needs Basic authentication with them.
    std::string user;
    std::string password;
    // The only ports that CONNECT may reach; empty: any port.
    std::vector<unsigned short> connectPorts;
};

struct ProxiedRequest
{
    std::string method;
    std::string target;  // an absolute URL, or host:port for CONNECT
};

class TinyProxy
{
public:
    // Throws std::runtime_error when tinyproxy does not start listening;
    // workFolder receives its configuration and log.
    explicit TinyProxy(const std::string& workFolder, const TinyProxyOptions& options = {});

    unsigned short Port() const { return port_; }
    // "http://127.0.0.1:PORT", with "user:password@" before the host when a
    // user is given (taken as they are: the caller encodes them).
    std::string Url(const std::string& user = "", const std::string& password = "") const;

    // The requests that reached the proxy so far, in order, refused ones too.
    std::vector<ProxiedRequest> Requests() const;
    // How many of them had this method and a target containing part.
    size_t Count(const std::string& method, const std::string& part) const;

private:
    std::unique_ptr<ChildProcess> process_;
    std::string log_;
    unsigned short port_ = 0;
};

class InterceptingProxy
{
public:
    // Every CONNECT is answered "200" and then joined to 127.0.0.1:serverPort.
    explicit InterceptingProxy(unsigned short serverPort);
    ~InterceptingProxy();
    InterceptingProxy(const InterceptingProxy&) = delete;
    InterceptingProxy& operator=(const InterceptingProxy&) = delete;

    std::string Url() const;
    // The request lines received so far ("CONNECT host:port HTTP/1.1").
    std::vector<std::string> RequestLines() const;

private:
    void Serve();
    void Tunnel(int client);

    unsigned short serverPort_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> running_{true};
    mutable std::mutex mutex_;
    std::vector<std::string> requestLines_;
    std::thread thread_;
};

// A loopback port on which nothing listened a moment ago.
unsigned short FreeLoopbackPort();

}  // namespace Korvane::Test
