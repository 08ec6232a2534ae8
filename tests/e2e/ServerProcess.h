// The resources-server program run as a child process for one test: started
// on port 0 with a port file, stopped (SIGTERM, then SIGKILL) when the object
// goes away. Its request log is read through its loopback control endpoint.
// Used by one test thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/Sandbox.h"

namespace Korvane::Test
{

struct ServerOptions
{
    std::string catalog;
    // "FILE:KIND[=N][:COUNT]" entries, as the program's --fault takes them.
    std::vector<std::string> faults;
    // Affinity value -> catalog folder answered for it.
    std::map<std::string, std::string> affinityCatalogs;
    // HTTPS when both are set.
    std::string certificate;
    std::string privateKey;
};

struct LoggedRequest
{
    std::string method;
    std::string uri;
    std::map<std::string, std::string> headers;
};

class ServerProcess
{
public:
    // Throws std::runtime_error when the server does not start listening;
    // workFolder receives its port file.
    ServerProcess(const ServerOptions& options, const std::string& workFolder);

    // "http://127.0.0.1:PORT", or "https://localhost:PORT" (the name its
    // test certificate carries).
    const std::string& BaseUrl() const { return baseUrl_; }

    // What the server received so far, in order (HTTP servers only).
    std::vector<LoggedRequest> Requests() const;
    // Injects a fault into the next count requests of file (its name below
    // files/), through the control endpoint; throws when it is refused.
    void AddFault(const std::string& file, const std::string& kind, int value, int count) const;

private:
    std::unique_ptr<ChildProcess> process_;
    unsigned short port_ = 0;
    std::string baseUrl_;
};

// A loopback port on which nothing listens (it was free a moment ago).
unsigned short UnusedPort();

}  // namespace Korvane::Test
