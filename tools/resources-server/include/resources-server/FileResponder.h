// Serves one file of a catalog, or bytes read for a name below files/ (a
// release record): Range requests (206, or 416 past the end),
// Content-Length, the optional Content-Disposition set for the name, and the
// fault switches that apply to this request. Runs on a connection thread;
// never throws for a client that went away.
#pragma once

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <string>

#include "resources-server/ServerState.h"

namespace Korvane::Tools
{

// path: the file on disk; name: its name below files/ (faults, disposition).
void ServeFile(ServerState& state, Poco::Net::HTTPServerRequest& request,
               Poco::Net::HTTPServerResponse& response, const std::string& path,
               const std::string& name);

// The same for bytes already read, served as contentType.
void ServeBytes(ServerState& state, Poco::Net::HTTPServerRequest& request,
                Poco::Net::HTTPServerResponse& response, const std::string& bytes,
                const std::string& name, const std::string& contentType);

}  // namespace Korvane::Tools
