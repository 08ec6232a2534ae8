// What the request handlers of the resources server share: the options, the
// catalogs, the fault switches, the per-file Content-Disposition values, the
// request log, and the stop signal that ends waits and throttled transfers
// when the server stops. Owned by ResourcesServer; handlers on POCO's
// connection threads use it until the server has waited for them to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "resources-server/Catalog.h"
#include "resources-server/Faults.h"
#include "resources-server/RequestLog.h"

namespace Korvane::Tools
{

struct ServerOptions
{
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    std::string catalog;
    // Requests whose "Kor-Affinity" header has one of these values are
    // answered from that catalog; its files are served below /affinity/VALUE/files/.
    std::map<std::string, std::string> affinityCatalogs;
    // HTTPS when both are given (PEM files).
    std::string certificateFile;
    std::string privateKeyFile;
    // How long a kept connection may stay idle before the server closes it;
    // 0 keeps the library's default.
    int keepAliveSeconds = 0;
};

class ServerState
{
public:
    explicit ServerState(const ServerOptions& options);

    const ServerOptions& Options() const { return options_; }
    bool Https() const { return !options_.certificateFile.empty(); }
    const Catalog& MainCatalog() const { return *catalog_; }
    // The catalog for an affinity value; nullptr when there is none.
    const Catalog* AffinityCatalog(const std::string& affinity) const;

    FaultTable& Faults() { return faults_; }
    RequestLog& Requests() { return requests_; }
    void SetContentDisposition(const std::string& file, const std::string& value);
    std::string ContentDisposition(const std::string& file) const;

    // Waits for the time or until the server stops; false when it stopped.
    bool WaitFor(std::chrono::milliseconds time);
    void SignalStop();
    void ResetStop();

private:
    ServerOptions options_;
    std::unique_ptr<Catalog> catalog_;
    std::map<std::string, std::unique_ptr<Catalog>> affinityCatalogs_;
    FaultTable faults_;
    RequestLog requests_;
    mutable std::mutex lock_;
    std::map<std::string, std::string> dispositions_;
    std::condition_variable stopChanged_;
    bool stopping_ = false;
};

}  // namespace Korvane::Tools
