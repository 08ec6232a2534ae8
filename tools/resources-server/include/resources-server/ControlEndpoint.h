// The loopback control endpoint of the resources server, for tests and
// scripts that run the server as a process (any method):
//   /control/fault?file=F&kind=K[&value=N][&count=C]  add a fault switch
//   /control/clear-faults                            remove every fault
//   /control/disposition?file=F&value=V              Content-Disposition of F (empty V: none)
//   /control/requests                                the request log as JSON
//   /control/clear-requests                          empty the request log
// Requests from other than a loopback address get 403. Connection thread.
#pragma once

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "resources-server/ServerState.h"

namespace Korvane::Tools
{

void AnswerControl(ServerState& state, Poco::Net::HTTPServerRequest& request,
                   Poco::Net::HTTPServerResponse& response);

}  // namespace Korvane::Tools
