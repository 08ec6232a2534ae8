/*
 * Runs the HTTP or HTTPS server around one ServerState that lives as long as the object, so
 * faults, dispositions and recorded requests survive a stop and a new start. Start opens the
 * socket and hands a RequestRouter to Poco's server; Stop wakes waiting handlers before it joins
 * their threads. Both do nothing when the server is already in the state they lead to.
 */
#include "resources-server/ResourcesServer.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>

#include "resources-server/RequestRouter.h"

namespace Korvane::Tools
{

namespace
{
constexpr int kMinThreads = 2;
constexpr int kMaxThreads = 64;
constexpr int kBacklog = 64;
constexpr int kTimeoutSeconds = 10;

Poco::Net::ServerSocket MakeSocket(const ServerOptions& options)
{
    const Poco::Net::SocketAddress address(options.host, options.port);
    if (options.certificateFile.empty())
        return Poco::Net::ServerSocket(address, kBacklog);
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, options.privateKeyFile,
                               options.certificateFile, "", Poco::Net::Context::VERIFY_NONE);
    // Returning this as a plain ServerSocket loses nothing: Poco sockets are handles to a shared
    // implementation, which stays the TLS one.
    return Poco::Net::SecureServerSocket(address, kBacklog, context);
}
}  // namespace

ResourcesServer::ResourcesServer(const ServerOptions& options)
    : state_(std::make_unique<ServerState>(options))
{
}

ResourcesServer::~ResourcesServer()
{
    Stop();
}

void ResourcesServer::Start()
{
    if (server_)
        return;
    // Without this, a server started again after Stop would still have the stop flag set, and
    // every WaitFor would return at once.
    state_->ResetStop();
    Poco::Net::ServerSocket socket = MakeSocket(state_->Options());
    auto params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(kMaxThreads);
    params->setKeepAlive(true);
    params->setTimeout(Poco::Timespan(kTimeoutSeconds, 0));
    if (state_->Options().keepAliveSeconds > 0)
        params->setKeepAliveTimeout(Poco::Timespan(state_->Options().keepAliveSeconds, 0));
    pool_ = std::make_unique<Poco::ThreadPool>(kMinThreads, kMaxThreads);
    server_ =
        std::make_unique<Poco::Net::HTTPServer>(new RequestRouter(*state_), *pool_, socket, params);
    server_->start();
    // The port is read back from the bound socket because option port 0 lets the system choose
    // one; BaseUrl is therefore right only after Start.
    port_ = socket.address().port();
}

void ResourcesServer::Stop()
{
    if (!server_)
        return;
    // The signal has to come before the join: a handler in ServerState::WaitFor would otherwise
    // hold up joinAll until its time ran out.
    state_->SignalStop();
    server_->stopAll(true);
    pool_->joinAll();
    // The server refers to the pool, so it is destroyed first.
    server_.reset();
    pool_.reset();
}

std::string ResourcesServer::BaseUrl() const
{
    const std::string scheme = state_->Https() ? "https://" : "http://";
    return scheme + state_->Options().host + ":" + std::to_string(port_);
}

void ResourcesServer::AddFault(const std::string& file, const Fault& fault)
{
    state_->Faults().Add(file, fault);
}

void ResourcesServer::ClearFaults()
{
    state_->Faults().Clear();
}

void ResourcesServer::SetContentDisposition(const std::string& file, const std::string& value)
{
    state_->SetContentDisposition(file, value);
}

std::vector<RecordedRequest> ResourcesServer::Requests() const
{
    return state_->Requests().All();
}

void ResourcesServer::ClearRequests()
{
    state_->Requests().Clear();
}

}  // namespace Korvane::Tools
