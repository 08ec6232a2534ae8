// Creates the handler of every request of the resources server: records the
// request (control requests excepted), then routes it to the resources API,
// the file responder or the control endpoint. Nothing escapes a handler: an
// unexpected error becomes a 500 answer when nothing was sent yet.
#pragma once

#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include "resources-server/ServerState.h"

namespace Korvane::Tools
{

class RequestRouter : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit RequestRouter(ServerState& state) : state_(state) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest& request) override;

private:
    ServerState& state_;
};

}  // namespace Korvane::Tools
