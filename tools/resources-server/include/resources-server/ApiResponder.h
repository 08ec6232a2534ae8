// Answers GET /api/resources/TYPE/KEY[;KEY...][/PLATFORM]/latest[?architecture=...]
// from the catalog chosen by the "Kor-Affinity" header (the main catalog when
// the header is absent or names no affinity catalog). Platform and
// architecture are accepted and only recorded in the request log. Runs on a
// connection thread.
#pragma once

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <string>

#include "resources-server/ServerState.h"

namespace Korvane::Tools
{

// path: the decoded request path.
void AnswerResources(ServerState& state, Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response, const std::string& path);

// The scheme, host and port under which the client reached the server.
std::string BaseUrlOf(const ServerState& state, const Poco::Net::HTTPServerRequest& request);

void SendText(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
              const std::string& contentType, const std::string& body);

}  // namespace Korvane::Tools
