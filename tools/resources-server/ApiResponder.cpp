/*
 * Answers product queries with JSON: the path is cut into a type and a list of keys, a catalog is
 * chosen by the affinity header, and that catalog builds the reply. Links in the reply start with
 * the address from BaseUrlOf, so they lead back to this server. SendText sends a complete body in
 * one step and also serves the control endpoint.
 */
#include "resources-server/ApiResponder.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <sstream>
#include <vector>

namespace Korvane::Tools
{

namespace
{
const std::string kApiPrefix = "/api/resources/";
const char* const kAffinityHeader = "Kor-Affinity";

void SendError(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
               const std::string& message)
{
    boost::property_tree::ptree error;
    error.put("error", message);
    std::ostringstream body;
    boost::property_tree::write_json(body, error, false);
    SendText(response, status, "application/json", body.str());
}
}  // namespace

std::string BaseUrlOf(const ServerState& state, const Poco::Net::HTTPServerRequest& request)
{
    const std::string host =
        request.getHost().empty() ? request.serverAddress().toString() : request.getHost();
    return std::string(state.Https() ? "https://" : "http://") + host;
}

void SendText(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
              const std::string& contentType, const std::string& body)
{
    response.setStatusAndReason(status);
    response.setContentType(contentType);
    response.sendBuffer(body.data(), body.size());
}

// The path must begin with kApiPrefix, because its length is cut off unchecked.
void AnswerResources(ServerState& state, Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response, const std::string& path)
{
    std::vector<std::string> segments;
    const std::string rest = path.substr(kApiPrefix.size());
    // Empty segments are kept, so "soft//latest" has three, and the empty key segment is refused
    // below. In "soft/A;B/linux/latest" the platform is accepted but does not affect the reply.
    boost::split(segments, rest, boost::is_any_of("/"));
    if (segments.size() < 3 || segments.size() > 4 || segments.back() != "latest" ||
        segments[0].empty() || segments[1].empty())
    {
        SendError(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND,
                  "expected /api/resources/TYPE/KEYS[/PLATFORM]/latest");
        return;
    }
    std::vector<std::string> keys;
    boost::split(keys, segments[1], boost::is_any_of(";"));

    const Catalog* catalog = &state.MainCatalog();
    std::string filesUrl = BaseUrlOf(state, request) + "/files";
    const std::string affinity = request.get(kAffinityHeader, "");
    // Catalog and link prefix must change together, or links would point at files of the other
    // catalog.
    if (const Catalog* chosen = state.AffinityCatalog(affinity))
    {
        catalog = chosen;
        filesUrl = BaseUrlOf(state, request) + "/affinity/" + affinity + "/files";
    }
    std::ostringstream body;
    boost::property_tree::write_json(body, catalog->Reply(segments[0], keys, filesUrl), false);
    SendText(response, Poco::Net::HTTPResponse::HTTP_OK, "application/json", body.str());
}

}  // namespace Korvane::Tools
