/*
 * Lets a client on the same machine steer the running server through plain URLs: add or clear
 * faults, set a file's Content-Disposition, and read or clear the request log. AnswerControl
 * checks the peer, turns the query into a parameter map and picks the action by exact path. The
 * changes go into the shared ServerState, where ServeFile picks up the faults and dispositions for
 * later downloads.
 */
#include "resources-server/ControlEndpoint.h"

#include <Poco/URI.h>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <map>
#include <sstream>

#include "resources-server/ApiResponder.h"

namespace Korvane::Tools
{

namespace
{
using Poco::Net::HTTPResponse;
using Parameters = std::map<std::string, std::string>;

void Reply(Poco::Net::HTTPServerResponse& response, HTTPResponse::HTTPStatus status,
           const std::string& text)
{
    SendText(response, status, "text/plain", text + "\n");
}

// Stores a fault only after its parameters pass the checks. The file must be spelled as the name
// that ServeFile looks up.
void AddFault(ServerState& state, const Parameters& parameters,
              Poco::Net::HTTPServerResponse& response)
{
    // A missing parameter and an empty one look the same to the code below.
    auto value = [&](const std::string& name)
    {
        auto found = parameters.find(name);
        return found == parameters.end() ? std::string() : found->second;
    };
    Fault fault;
    const std::string file = value("file");
    if (file.empty() || !ParseFaultKind(value("kind"), fault.kind))
    {
        Reply(response, HTTPResponse::HTTP_BAD_REQUEST, "file and a known kind are required");
        return;
    }
    // Without a count the fault acts once; a count of 0 keeps it until the faults are cleared. The
    // default value of 0 suits "drop", which then cuts before the first byte, but "status" needs a
    // value, since 0 lies outside 100 to 999.
    const std::string number = value("value").empty() ? "0" : value("value");
    const std::string count = value("count").empty() ? "1" : value("count");
    if (!boost::conversion::try_lexical_convert(number, fault.value) ||
        !boost::conversion::try_lexical_convert(count, fault.count) ||
        !IsUsableFaultValue(fault.kind, fault.value) || fault.count < 0)
    {
        Reply(response, HTTPResponse::HTTP_BAD_REQUEST, "value and count are numbers");
        return;
    }
    state.Faults().Add(file, fault);
    Reply(response, HTTPResponse::HTTP_OK, "ok");
}

void SendRequestLog(ServerState& state, Poco::Net::HTTPServerResponse& response)
{
    boost::property_tree::ptree list;
    for (const auto& recorded : state.Requests().All())
    {
        boost::property_tree::ptree entry;
        entry.put("method", recorded.method);
        entry.put("uri", recorded.uri);
        entry.put("peer", recorded.peer);
        boost::property_tree::ptree headers;
        // push_back keeps repeated headers and takes the name literally, where put would replace
        // the earlier one and split the name at dots.
        for (const auto& [name, value] : recorded.headers)
            headers.push_back({name, boost::property_tree::ptree(value)});
        entry.add_child("headers", headers);
        list.push_back({"", entry});
    }
    boost::property_tree::ptree root;
    root.add_child("requests", list);
    std::ostringstream body;
    boost::property_tree::write_json(body, root, false);
    SendText(response, HTTPResponse::HTTP_OK, "application/json", body.str());
}
}  // namespace

void AnswerControl(ServerState& state, Poco::Net::HTTPServerRequest& request,
                   Poco::Net::HTTPServerResponse& response)
{
    // Tested before the request is parsed or acted on, using the connection's peer address rather
    // than a header.
    if (!request.clientAddress().host().isLoopback())
    {
        Reply(response, HTTPResponse::HTTP_FORBIDDEN, "the control endpoint is loopback only");
        return;
    }
    const Poco::URI uri(request.getURI());
    Parameters parameters;
    // Names and values arrive already percent-decoded. When a name is repeated, the last value
    // stays.
    for (const auto& [name, value] : uri.getQueryParameters())
        parameters[name] = value;

    const std::string& path = uri.getPath();
    if (path == "/control/fault")
        return AddFault(state, parameters, response);
    if (path == "/control/clear-faults")
    {
        state.Faults().Clear();
        return Reply(response, HTTPResponse::HTTP_OK, "ok");
    }
    // Without a file the request falls through to the 404 below. A missing value is passed on as
    // an empty string, and ServeFile sends no header for an empty disposition.
    if (path == "/control/disposition" && !parameters["file"].empty())
    {
        state.SetContentDisposition(parameters["file"], parameters["value"]);
        return Reply(response, HTTPResponse::HTTP_OK, "ok");
    }
    if (path == "/control/requests")
        return SendRequestLog(state, response);
    if (path == "/control/clear-requests")
    {
        state.Requests().Clear();
        return Reply(response, HTTPResponse::HTTP_OK, "ok");
    }
    Reply(response, HTTPResponse::HTTP_NOT_FOUND, "unknown control request");
}

}  // namespace Korvane::Tools
