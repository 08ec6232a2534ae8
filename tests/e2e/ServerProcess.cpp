/*
 * Launches the resources server, learns its port from a file and then drives it through its
 * control addresses. The constructor returns only once the port is known, so Requests and AddFault
 * can rely on port_ without checking it. Both open a plain HTTP session of their own for each call
 * and keep nothing between calls, so the log they see is the server's current one.
 */
#include "ServerProcess.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/TestSupport.h"

namespace Korvane::Test
{

namespace
{

// A certificate alone decides whether the HTTPS options are passed; a private key without one is
// ignored.
std::vector<std::string> ServerArguments(const ServerOptions& options, const std::string& portFile)
{
    std::vector<std::string> arguments = {"--catalog", options.catalog, "--port-file", portFile};
    for (const auto& fault : options.faults)
    {
        arguments.push_back("--fault");
        arguments.push_back(fault);
    }
    for (const auto& [value, folder] : options.affinityCatalogs)
    {
        arguments.push_back("--affinity");
        arguments.push_back(value + "=" + folder);
    }
    if (!options.certificate.empty())
    {
        arguments.insert(arguments.end(),
                         {"--cert", options.certificate, "--key", options.privateKey});
    }
    return arguments;
}

// The port file is written once the server listens; a half-written one reads
// as no number yet.
unsigned short WaitForPort(const std::string& portFile, ChildProcess& process)
{
    // A child that exits early ends the wait at once instead of using up the 30 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && process.Running())
    {
        std::string text = ReadFile(portFile);
        boost::algorithm::trim(text);
        // The empty check is needed: find_first_not_of also returns npos for an empty text, and
        // std::stoul would then throw.
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
            return static_cast<unsigned short>(std::stoul(text));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Stands for both a timeout and an early exit; the constructor turns it into an exception.
    return 0;
}

}  // namespace

ServerProcess::ServerProcess(const ServerOptions& options, const std::string& workFolder)
{
    const std::string portFile = workFolder + "/server.port";
    process_ = std::make_unique<ChildProcess>(BuildPath("tools/resources-server/resources-server"),
                                              ServerArguments(options, portFile));
    port_ = WaitForPort(portFile, *process_);
    // process_ is already built here, so this throw destroys the child object although the
    // destructor of ServerProcess does not run.
    if (port_ == 0)
        throw std::runtime_error("the resources server did not start listening");
    const bool https = !options.certificate.empty();
    baseUrl_ = (https ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<LoggedRequest> ServerProcess::Requests() const
{
    Poco::Net::HTTPClientSession session("127.0.0.1", port_);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/control/requests",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session.receiveResponse(response);
    boost::property_tree::ptree log;
    boost::property_tree::read_json(body, log);

    std::vector<LoggedRequest> requests;
    // A property tree holds a JSON array as children with empty keys, hence the unused name.
    for (const auto& [unused, entry] : log.get_child("requests"))
    {
        // get throws when an entry lacks the member, so a malformed log fails the test rather than
        // yielding blanks.
        LoggedRequest logged{entry.get<std::string>("method"), entry.get<std::string>("uri"), {}};
        for (const auto& [name, value] : entry.get_child("headers"))
            logged.headers[name] = value.data();
        requests.push_back(logged);
    }
    return requests;
}

void ServerProcess::AddFault(const std::string& file, const std::string& kind, int value,
                             int count) const
{
    Poco::Net::HTTPClientSession session("127.0.0.1", port_);
    // file and kind enter the query unescaped, so they must hold no space, "&", "#" or "%". For
    // a.dmg, drip, 1000 and 2 it ends in "?file=a.dmg&kind=drip&value=1000&count=2".
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET,
                                   "/control/fault?file=" + file + "&kind=" + kind + "&value=" +
                                       std::to_string(value) + "&count=" + std::to_string(count),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    session.receiveResponse(response);
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
        throw std::runtime_error("the resources server refused the fault " + kind + " for " + file);
}

unsigned short UnusedPort()
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0)
        throw std::runtime_error("cannot open a socket");
    // Zeroing leaves port 0, which makes bind pick a free port; getsockname then writes that port
    // back into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const bool bound = bind(socket, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                       getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    // Closed before the check so that the failure path does not leak the descriptor.
    close(socket);
    if (!bound)
        throw std::runtime_error("cannot find a free port");
    // The port is in network byte order: 8080 would read as 36895 on a little-endian machine
    // without ntohs.
    return ntohs(address.sin_port);
}

}  // namespace Korvane::Test
