// A server on 127.0.0.1 that answers every request with the same status,
// body and one extra header: the replies that a hostile or broken server
// sends, which the resources server program does not make. Runs on POCO's
// server threads; created and destroyed by one test thread.
#pragma once

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <string>
#include <utility>

namespace Korvane::Test
{

struct FixedReply
{
    std::string body;
    Poco::Net::HTTPResponse::HTTPStatus status = Poco::Net::HTTPResponse::HTTP_OK;
    // Sent as it is, when the name is not empty.
    std::pair<std::string, std::string> header;
};

class FixedReplyServer
{
public:
    explicit FixedReplyServer(const std::string& body) : FixedReplyServer(Plain(body)) {}
    explicit FixedReplyServer(const FixedReply& reply)
        : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)),
          server_(new Factory(reply), socket_, new Poco::Net::HTTPServerParams)
    {
        server_.start();
    }
    ~FixedReplyServer() { server_.stopAll(true); }

    std::string BaseUrl() const
    {
        return "http://127.0.0.1:" + std::to_string(socket_.address().port());
    }

private:
    static FixedReply Plain(const std::string& body)
    {
        FixedReply reply;
        reply.body = body;
        return reply;
    }

    class Handler : public Poco::Net::HTTPRequestHandler
    {
    public:
        explicit Handler(const FixedReply& reply) : reply_(reply) {}
        void handleRequest(Poco::Net::HTTPServerRequest&,
                           Poco::Net::HTTPServerResponse& response) override
        {
            response.setStatus(reply_.status);
            response.setContentType("application/json");
            if (!reply_.header.first.empty())
                response.set(reply_.header.first, reply_.header.second);
            response.sendBuffer(reply_.body.data(), reply_.body.size());
        }

    private:
        const FixedReply& reply_;
    };

    class Factory : public Poco::Net::HTTPRequestHandlerFactory
    {
    public:
        explicit Factory(FixedReply reply) : reply_(std::move(reply)) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(
            const Poco::Net::HTTPServerRequest&) override
        {
            return new Handler(reply_);
        }

    private:
        FixedReply reply_;
    };

    Poco::Net::ServerSocket socket_;
    Poco::Net::HTTPServer server_;
};

}  // namespace Korvane::Test
