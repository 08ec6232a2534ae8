/*
 * Answers HTTP requests by the prefix of their path: control, API, catalog files, or files of an
 * affinity catalog. RequestRouter makes one Handler per request, and both file routes meet in
 * ServeCatalogFile, which prefers a release record to a plain file. The handlers share one
 * ServerState by reference, so it must outlive them.
 */
#include "resources-server/RequestRouter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>

#include <cerrno>
#include <iostream>

#include "basictools/FileReplacement.h"

#include "resources-server/ApiResponder.h"
#include "resources-server/ControlEndpoint.h"
#include "resources-server/FileResponder.h"

namespace Korvane::Tools
{

namespace
{
using Poco::Net::HTTPResponse;

// Both slashes matter: "/filesystem" does not match "/files/", and cutting off a prefix leaves a
// name without a leading slash.
const std::string kApiPrefix = "/api/resources/";
const std::string kFilesPrefix = "/files/";
const std::string kAffinityPrefix = "/affinity/";
const std::string kControlPrefix = "/control/";

// Copies the values out, because the request does not outlive its handling. A header sent twice
// yields two entries.
void Record(ServerState& state, const Poco::Net::HTTPServerRequest& request)
{
    RecordedRequest recorded;
    recorded.method = request.getMethod();
    recorded.uri = request.getURI();
    recorded.peer = request.clientAddress().toString();
    for (const auto& header : request)
        recorded.headers.emplace_back(header.first, header.second);
    state.Requests().Add(std::move(recorded));
}

// Far more than a record may be, so that tests can serve records the
// updater must refuse for their size; a file larger still is not sent.
constexpr off_t kMaxServedRecordBytes = 1 << 20;

// The record a description's image has, read as a file of its own: whoever
// writes the catalog cannot make the server publish a file of the maker's
// through a link, nor hold a connection on a FIFO.
void ServeRecord(ServerState& state, const std::string& path, const std::string& name,
                 Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    // O_NOFOLLOW makes the open fail when the last name is a link, and O_NONBLOCK returns at once
    // on a FIFO. The checks below use this descriptor, not the path, so they judge the very file
    // that is read.
    const Descriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status
    {
    };
    std::string bytes;
    // The order matters: status is filled before its type and size are tested, and nothing is read
    // until both fit. A file of 1048576 bytes is served, one of 1048577 is not.
    if (!file.Valid() || fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > kMaxServedRecordBytes || !ReadWhole(file.Get(), bytes))
    {
        // errno tells something only when the open failed. A record that does not exist is an
        // ordinary 404 and is not logged.
        if (file.Valid() || errno != ENOENT)
            std::cerr << "resources-server: " << path
                      << " is not a release record to serve (a link, a FIFO, a folder or "
                         "larger than 1 MiB)\n";
        return SendText(response, HTTPResponse::HTTP_NOT_FOUND, "text/plain",
                        "no release record\n");
    }
    // Sent through ServeBytes, so ranges and the faults set for this name apply to a record as
    // they do to a file.
    ServeBytes(state, request, response, bytes, name, "application/json");
}

void ServeCatalogFile(ServerState& state, const Catalog& catalog, const std::string& name,
                      Poco::Net::HTTPServerRequest& request,
                      Poco::Net::HTTPServerResponse& response)
{
    // Once there is a record path, the answer is the record or a 404; a file of the same name is
    // not tried.
    const std::string record = catalog.RecordPath(name);
    if (!record.empty())
        return ServeRecord(state, record, name, request, response);
    const std::string path = catalog.FilePath(name);
    if (path.empty())
        return SendText(response, HTTPResponse::HTTP_NOT_FOUND, "text/plain", "no such file\n");
    ServeFile(state, request, response, path, name);
}

// "/affinity/VALUE/files/NAME"
void ServeAffinityFile(ServerState& state, const std::string& path,
                       Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response)
{
    const std::string rest = path.substr(kAffinityPrefix.size());
    const auto slash = rest.find('/');
    // "/affinity/beta/files/a/b.dmg" splits into the catalog "beta" and "/files/a/b.dmg", and the
    // name becomes "a/b.dmg". The slash stays with the second part so that the files prefix can
    // match. Without a slash the catalog is null and the request ends in a 404.
    const Catalog* catalog =
        slash == std::string::npos ? nullptr : state.AffinityCatalog(rest.substr(0, slash));
    const std::string files = rest.substr(slash == std::string::npos ? 0 : slash);
    if (!catalog || !boost::starts_with(files, kFilesPrefix))
        return SendText(response, HTTPResponse::HTTP_NOT_FOUND, "text/plain", "no such file\n");
    ServeCatalogFile(state, *catalog, files.substr(kFilesPrefix.size()), request, response);
}

class Handler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit Handler(ServerState& state) : state_(state) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override
    {
        try
        {
            Route(request, response);
        }
        catch (const std::exception& error)
        {
            std::cerr << "resources-server: " << request.getURI() << ": " << error.what() << '\n';
            // Once headers have gone out, a second response cannot follow, so the error is only
            // logged.
            if (!response.sent())
                SendText(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "text/plain",
                         "internal error\n");
        }
    }

private:
    void Route(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
    {
        // getPath drops the query and decodes escapes: "/files/a%20b.dmg?x=1" becomes "/files/a
        // b.dmg". A malformed address throws and is answered by handleRequest.
        const std::string path = Poco::URI(request.getURI()).getPath();
        // Tested before Record, so that control requests do not show up among the recorded ones.
        if (boost::starts_with(path, kControlPrefix))
            return AnswerControl(state_, request, response);
        // Recorded before the answer, so requests that end in a 404 or an error are listed too.
        Record(state_, request);
        if (boost::starts_with(path, kApiPrefix))
            return AnswerResources(state_, request, response, path);
        if (boost::starts_with(path, kFilesPrefix))
            return ServeCatalogFile(state_, state_.MainCatalog(), path.substr(kFilesPrefix.size()),
                                    request, response);
        if (boost::starts_with(path, kAffinityPrefix))
            return ServeAffinityFile(state_, path, request, response);
        SendText(response, HTTPResponse::HTTP_NOT_FOUND, "text/plain", "not found\n");
    }

    ServerState& state_;
};
}  // namespace

// Poco's server takes ownership of the handler and deletes it after the request, hence the plain
// new.
Poco::Net::HTTPRequestHandler* RequestRouter::createRequestHandler(
    const Poco::Net::HTTPServerRequest&)
{
    return new Handler(state_);
}

}  // namespace Korvane::Tools
