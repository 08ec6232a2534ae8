// A local HTTP/1.1 (or HTTPS) resources and download server for the demo,
// the tests and the benchmarks. It answers the resources API from a catalog
// folder (see Catalog.h for the folder format), serves the catalog's files
// with Range, Content-Length and an optional Content-Disposition, selects a
// second catalog by the "Kor-Affinity" request header, records every request,
// and injects faults per file with a count (see Faults.h), set here or through
// the loopback control endpoint (see ControlEndpoint.h).
//
// Threads: construct, Start, Stop and destroy on one thread; the fault,
// disposition and request-log calls may come from any thread. Requests are
// handled on the server's own thread pool; Stop aborts open connections and
// returns once no handler runs any more.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "resources-server/Faults.h"
#include "resources-server/RequestLog.h"
#include "resources-server/ServerState.h"

namespace Poco
{
class ThreadPool;
namespace Net
{
class HTTPServer;
}
}  // namespace Poco

namespace Korvane::Tools
{

class ResourcesServer
{
public:
    // Loads the catalogs; throws std::runtime_error with a clear message when
    // one is not usable.
    explicit ResourcesServer(const ServerOptions& options);
    ~ResourcesServer();
    ResourcesServer(const ResourcesServer&) = delete;
    ResourcesServer& operator=(const ResourcesServer&) = delete;

    // Listens on the options' host and port (port 0: a free one). Throws
    // (Poco::Exception) when the address cannot be bound or the certificate
    // or key cannot be loaded.
    void Start();
    void Stop();

    uint16_t Port() const { return port_; }
    // "http://HOST:PORT" or "https://HOST:PORT", HOST as given in the options.
    std::string BaseUrl() const;

    void AddFault(const std::string& file, const Fault& fault);
    void ClearFaults();
    // An empty value removes the header for that file.
    void SetContentDisposition(const std::string& file, const std::string& value);

    std::vector<RecordedRequest> Requests() const;
    void ClearRequests();

private:
    std::unique_ptr<ServerState> state_;
    std::unique_ptr<Poco::ThreadPool> pool_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
    uint16_t port_ = 0;
};

}  // namespace Korvane::Tools
