#include "network/HttpTransfer.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <sstream>

#include "basictools/CLog.h"
#include "basictools/FailureTexts.h"
#include "network/HttpHeaders.h"
#include "network/RedactedUrl.h"

namespace Korvane::UpdateManager
{

namespace
{
const char* const kCategory = "web";

// The response stream reads the session through a 4 KiB buffer, one system
// call per 4 KiB; the session's own read takes what has arrived, up to the
// size asked for. It is protected: reached through a member pointer named
// from a derived class.
struct SessionReader : Poco::Net::HTTPSession
{
    static int Read(Poco::Net::HTTPSession& session, char* into, std::streamsize size)
    {
        return (session.*(&SessionReader::read))(into, size);
    }
};

// The response header did not arrive within the first window of the
// minimum rate.
struct HeaderTooSlow : std::runtime_error
{
    HeaderTooSlow() : std::runtime_error("the response header took a whole window") {}
};

std::string ExceptionText(const std::exception& error)
{
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&error))
        return poco->displayText();
    return error.what();
}
}  // namespace

HttpTransfer::HttpTransfer()
    : session_(std::make_unique<Poco::Net::HTTPClientSession>("", 0)),
      response_(std::make_unique<Poco::Net::HTTPResponse>()),
      timeout_(DefaultTimeoutSeconds, 0),
      minimumRate_(MinimumRateFromEnvironment())
{
    session_->setTimeout(timeout_, timeout_, timeout_);
}

HttpTransfer::~HttpTransfer() = default;

void HttpTransfer::Open(const std::string& url, const std::map<std::string, std::string>& headers)
{
    state_ = TransferState::Pending;
    progress_ = 0.0;
    bytesRead_ = 0;
    positionKnown_ = false;
    wholeBodyForRange_ = false;
    failure_.clear();
    proxy_ = {};
    proxyFailed_ = false;
    bodyLimit_ = -1;
    bodyLimitExceeded_ = false;
    rateWatch_.Start(minimumRate_, RateWatch::Clock::now());
    // A body left unread would be taken for the next response on a kept connection.
    if (responseStream_)
        AbortConnection();
    responseStream_ = nullptr;

    const bool https = boost::istarts_with(url, "https://");
    const std::string fullUrl =
        https || boost::istarts_with(url, "http://") ? url : "http://" + url;
    shownUrl_ = UrlWithoutUserInfo(fullUrl);
    const Poco::URI uri(fullUrl);
    extension_ = PathExtension(uri.getPath());

    try
    {
        const ProxyChoice proxy = ChooseProxy(ReadProxyEnvironment(), https, uri.getHost());
        if (proxy.kind == ProxyChoice::Kind::Invalid)
        {
            RefuseProxy(proxy);
            return;
        }
        if (proxy.kind == ProxyChoice::Kind::Proxy)
            proxy_ = proxy;
        UseSession(https, uri.getHost(), uri.getPort(), proxy);
        std::string rendered = uri.getPathAndQuery();
        if (rendered.empty())
            rendered = "/";
        std::string target;
        Poco::URI::encode(rendered, ";,", target);
        CLog::GetInstance()->Log(kCategory, CLog::Info, "Request URI: ", target);
        SendRequest(target, uri.getUserInfo(), headers);
        if (!responseStream_ || responseStream_->fail())
        {
            accepted_ = false;
            AbortConnection();
            state_ = TransferState::ConnectionFailed;
            failure_ = FailureText(Failure::NoAnswer, {{"URL", shownUrl_}});
            CLog::GetInstance()->Log(kCategory, CLog::Error, "Connection failed.");
            return;
        }
        ClassifyResponse(target);
    }
    catch (const HeaderTooSlow&)
    {
        CLog::GetInstance()->Log(kCategory, CLog::Error, "No response header from ",
                                 RedactedUrl(url), " within ", minimumRate_.WindowText(), " s");
        accepted_ = false;
        AbortConnection();
        state_ = TransferState::ConnectionFailed;
        failure_ = FailureText(Failure::HeaderTooSlow,
                               {{"URL", shownUrl_}, {"S", minimumRate_.WindowText()}});
    }
    catch (const std::exception& error)
    {
        CLog::GetInstance()->Log(kCategory, CLog::Error, "Error connecting to ", RedactedUrl(url),
                                 ": ", ExceptionText(error));
        accepted_ = false;
        AbortConnection();
        state_ = TransferState::ConnectionFailed;
        failure_ = ConnectFailure(error);
    }
}

std::string HttpTransfer::Failure() const
{
    if (failure_.empty() || proxy_.variable.empty() || proxyFailed_)
        return failure_;
    return FailureText(Failure::ThroughProxy, {{"REASON", failure_},
                                               {"PROXY", proxy_.server.Address()},
                                               {"VARIABLE", proxy_.variable}});
}

// Through a proxy, the updater itself connects only to the proxy: a refused
// connection or a name that does not resolve is the proxy's. POCO opens a
// tunnel with CONNECT and throws with the proxy's reason when it is not
// answered 200.
std::string HttpTransfer::ConnectFailure(const std::exception& error)
{
    const std::string words = ExceptionText(error);
    const std::string cannotConnect =
        FailureText(Failure::CannotConnect, {{"URL", shownUrl_}, {"ERROR", words}});
    if (proxy_.variable.empty())
        return cannotConnect;
    const bool unreachable = dynamic_cast<const Poco::Net::ConnectionRefusedException*>(&error) ||
                             dynamic_cast<const Poco::Net::HostNotFoundException*>(&error) ||
                             dynamic_cast<const Poco::Net::NoAddressFoundException*>(&error);
    const auto* refused = dynamic_cast<const Poco::Net::HTTPException*>(&error);
    const std::string tunnel = "Cannot establish proxy connection: ";
    const std::string why =
        refused && refused->message().rfind(tunnel, 0) == 0 ? refused->message().substr(tunnel.size())
                                                           : std::string();
    const FailureValues proxy = {{"PROXY", proxy_.server.Address()},
                                 {"VARIABLE", proxy_.variable},
                                 {"URL", shownUrl_},
                                 {"ERROR", words},
                                 {"WHY", why}};
    if (unreachable)
        FailAtProxy(FailureText(Failure::ProxyUnreachable, proxy));
    else if (why == Poco::Net::HTTPResponse::HTTP_REASON_PROXY_AUTHENTICATION_REQUIRED)
        FailAtProxy(CredentialsFailure());
    else if (!why.empty())
        FailAtProxy(FailureText(Failure::ProxyRefusedTunnel, proxy));
    else
        return cannotConnect;
    return failure_;
}

// 407: the proxy wants a user name and password, or refused those given.
std::string HttpTransfer::CredentialsFailure() const
{
    const bool given = !proxy_.server.username.empty() || !proxy_.server.password.empty();
    return FailureText(given ? Failure::ProxyRefusedCredentials : Failure::ProxyWantsCredentials,
                       {{"PROXY", proxy_.server.Address()}, {"VARIABLE", proxy_.variable}});
}

void HttpTransfer::FailAtProxy(const std::string& failure)
{
    failure_ = failure;
    proxyFailed_ = true;
}

void HttpTransfer::UseSession(bool https, const std::string& host, uint16_t port,
                              const ProxyChoice& proxy)
{
    const ProxyServer through =
        proxy.kind == ProxyChoice::Kind::Proxy ? proxy.server : ProxyServer{};
    if (session_ && sessionIsHttps_ == https && session_->getHost() == host &&
        session_->getPort() == port && sessionProxy_ == through)
        return;
    session_.reset();
    if (https)
        session_ = std::make_unique<Poco::Net::HTTPSClientSession>(host, port);
    else
        session_ = std::make_unique<Poco::Net::HTTPClientSession>(host, port);
    sessionIsHttps_ = https;
    sessionProxy_ = through;
    session_->setTimeout(timeout_, timeout_, timeout_);
    session_->setKeepAlive(true);
    if (proxy.kind == ProxyChoice::Kind::Proxy)
        UseProxy(proxy, host);
    else if (!proxy.variable.empty())
        CLog::GetInstance()->Log(kCategory, CLog::Debug, "No proxy for ", host, " (",
                                 proxy.variable, ")");
}

// POCO sends plain requests to the proxy with absolute URIs and tunnels HTTPS
// through CONNECT, verifying the server's certificate for the server's name.
void HttpTransfer::UseProxy(const ProxyChoice& proxy, const std::string& host)
{
    Poco::Net::HTTPClientSession::ProxyConfig config;
    config.host = proxy.server.host;
    config.port = proxy.server.port;
    config.username = proxy.server.username;
    config.password = proxy.server.password;
    const bool authenticate = !config.username.empty() || !config.password.empty();
    config.authMethod = authenticate ? Poco::Net::HTTPClientSession::PROXY_AUTH_HTTP_BASIC
                                     : Poco::Net::HTTPClientSession::PROXY_AUTH_NONE;
    session_->setProxyConfig(config);
    CLog::GetInstance()->Log(kCategory, CLog::Info, "Using proxy ", proxy.server.Address(), " (",
                             proxy.variable,
                             ") for ", host,
                             authenticate ? " with the user name " + config.username : "");
}

// A proxy setting that cannot be used ends the request as a server that
// cannot be reached would: going around the proxy could leak the request
// onto a network the user meant to avoid.
void HttpTransfer::RefuseProxy(const ProxyChoice& proxy)
{
    CLog::GetInstance()->Log(kCategory, CLog::Error, "Proxy variable ", proxy.variable,
                             " is not usable: ", proxy.problem);
    failure_ =
        FailureText(Failure::ProxyUnusable, {{"VARIABLE", proxy.variable}, {"WHY", proxy.problem}});
    accepted_ = false;
    AbortConnection();
    state_ = TransferState::ConnectionFailed;
}

void HttpTransfer::SendRequest(const std::string& target, const std::string& userInfo,
                               const std::map<std::string, std::string>& headers)
{
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    if (!userInfo.empty())
    {
        // The URL carries them percent-encoded, so that ":" and "@" can be part of them.
        const auto colon = userInfo.find(':');
        std::string user;
        std::string password;
        Poco::URI::decode(userInfo.substr(0, colon), user);
        if (colon != std::string::npos)
            Poco::URI::decode(userInfo.substr(colon + 1), password);
        CLog::GetInstance()->Log(kCategory, CLog::Debug, "Authenticate with ", user);
        Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
    }
    for (const auto& [name, value] : headers)
        request.set(name, value);
    if (startOffset_ > 0)
        request.set("Range", "bytes=" + std::to_string(startOffset_) + "-");

    // A kept connection may have been closed by the server while it was idle;
    // that shows only now, before any byte of the response. Such a request
    // is sent once more on a new connection.
    const bool reused = session_->connected();
    try
    {
        Exchange(request);
    }
    catch (const Poco::Net::NoMessageException&)
    {
        RetryOnNewConnection(request, reused);
    }
    catch (const Poco::Net::ConnectionResetException&)
    {
        RetryOnNewConnection(request, reused);
    }
    catch (const Poco::Net::ConnectionAbortedException&)
    {
        RetryOnNewConnection(request, reused);
    }
}

void HttpTransfer::Exchange(Poco::Net::HTTPRequest& request)
{
    responseStream_ = nullptr;
    reader_ = BodyReader::Undecided;
    directEnd_ = false;
    directBroken_ = false;
    session_->sendRequest(request);
    response_ = std::make_unique<Poco::Net::HTTPResponse>();
    ReceiveResponse();
}

// The library reads the header in as many reads as the server makes it
// take, each within the time-out: the first window of the minimum rate
// bounds them all.
void HttpTransfer::ReceiveResponse()
{
    const auto deadline = rateWatch_.FirstWindowEnd();
    if (deadline != RateWatch::Clock::time_point::max())
        headerDeadline_.Arm(session_->socket().impl()->sockfd(), deadline);
    try
    {
        responseStream_ = &session_->receiveResponse(*response_);
    }
    catch (const std::exception&)
    {
        if (headerDeadline_.Disarm())
            throw HeaderTooSlow();
        throw;
    }
    // Cut off just as the header arrived: its body cannot be read either.
    if (headerDeadline_.Disarm())
        throw HeaderTooSlow();
}

void HttpTransfer::RetryOnNewConnection(Poco::Net::HTTPRequest& request, bool reused)
{
    if (!reused)
        throw;
    CLog::GetInstance()->Log(kCategory, CLog::Info,
                             "Kept connection was closed by the server; sending again");
    AbortConnection();
    Exchange(request);
}

void HttpTransfer::ClassifyResponse(const std::string& target)
{
    LogResponseHeader();
    contentLength_ = response_->hasContentLength() ? response_->getContentLength64() : -1;
    if (contentLength_ == -1)
        CLog::GetInstance()->Log(kCategory, CLog::Warning,
                                 "ContentLength not found in response of request ", target);
    if (!IsUsableLength(contentLength_, startOffset_))
    {
        RefuseBadHeader("Content-Length", response_->get("Content-Length"));
        return;
    }

    const int status = response_->getStatus();
    accepted_ = false;
    if (IsAcceptedStatus(status))
    {
        accepted_ = true;
        wholeBodyForRange_ = IsWholeBodyForRange(startOffset_, status);
    }
    else if (status != 416 || !AcceptRangeNotSatisfiable())
    {
        ReportRejectedResponse(target);
    }
    TakeDispositionExtension();
    UpdateProgress();
}

void HttpTransfer::LogResponseHeader()
{
    if (!CLog::GetInstance()->IsEnabled(kCategory, CLog::Debug))
        return;
    std::ostringstream header;
    response_->write(header);
    CLog::GetInstance()->Log(kCategory, CLog::Debug, "Response Header: ", header.str());
}

// A 416 whose Content-Range total equals the resume offset means the file is
// already complete. A missing Content-Range throws to Open's handler.
bool HttpTransfer::AcceptRangeNotSatisfiable()
{
    const std::string& range = response_->get("Content-Range");
    int64_t total = 0;
    const RangeTotal read = ContentRangeTotal(range, total);
    if (read == RangeTotal::Absent)
        return false;
    if (read == RangeTotal::Unreadable)
    {
        CLog::GetInstance()->Log(kCategory, CLog::Error,
                                 "Bad response header: Content-Range: ", range);
        failure_ = shownUrl_ + " answered with a Content-Range that cannot be read: " + range;
        state_ = TransferState::Failed;
        return false;
    }
    contentLength_ = total - startOffset_;
    accepted_ = contentLength_ == 0;
    if (accepted_)
        AbortConnection();  // the 416 body is never read, so the connection cannot be kept
    return accepted_;
}

// A length that cannot be added to the resume offset is no length at all:
// the response is refused unread.
void HttpTransfer::RefuseBadHeader(const std::string& name, const std::string& value)
{
    CLog::GetInstance()->Log(kCategory, CLog::Error, "Bad response header: ", name, ": ", value);
    failure_ = shownUrl_ + " answered with a " + name + " that cannot be used: " + value;
    accepted_ = false;
    contentLength_ = -1;
    AbortConnection();
    EndBody(TransferState::Failed);
}

void HttpTransfer::ReportRejectedResponse(const std::string& target)
{
    std::ostringstream text;
    response_->write(text);
    if (!ReadBody(text, RefusedBodyLogLimit))
        text << "\n[...]";
    state_ = TransferState::Failed;
    failure_ =
        FailureText(Failure::ErrorStatus, {{"URL", shownUrl_},
                                           {"STATUS", std::to_string(response_->getStatus())},
                                           {"REASON", response_->getReason()}});
    if (response_->getStatus() == Poco::Net::HTTPResponse::HTTP_PROXY_AUTHENTICATION_REQUIRED &&
        !proxy_.variable.empty())
        FailAtProxy(CredentialsFailure());
    CLog::GetInstance()->Log(kCategory, CLog::Error, "Request ", target, " failed,\n  response:\n",
                             text.str());
}

void HttpTransfer::TakeDispositionExtension()
{
    if (!response_->has("Content-Disposition"))
        return;
    const std::string extension = DispositionExtension(response_->get("Content-Disposition"));
    if (!extension.empty())
        extension_ = extension;
}

size_t HttpTransfer::ReadChunk(std::ostream& out)
{
    return ReadChunk(out, ChunkSize);
}

void HttpTransfer::DecideReader(size_t maxBytes)
{
    if (reader_ != BodyReader::Undecided)
        return;
    // Without a length the end of the body shows only as a read that finds
    // nothing, which the stream reports.
    const bool direct =
        maxBytes > ChunkSize && contentLength_ >= 0 && !response_->getChunkedTransferEncoding();
    reader_ = direct ? BodyReader::Direct : BodyReader::Stream;
}

size_t HttpTransfer::ReadChunk(std::ostream& out, size_t maxBytes)
{
    if (!responseStream_)
        return 0;
    DecideReader(maxBytes);
    char* into = buffer_;
    size_t size = std::min(ChunkSize, maxBytes);
    if (reader_ == BodyReader::Direct)
    {
        if (largeBuffer_.size() < maxBytes)
            largeBuffer_.resize(maxBytes);
        into = largeBuffer_.data();
        size = maxBytes;
    }
    if (bodyLimit_ >= 0)
        size = static_cast<size_t>(
            std::clamp<int64_t>(bodyLimit_ - bytesRead_, 0, static_cast<int64_t>(size)));
    if (size == 0)
        return 0;
    const std::streamsize count = ReadBodyBytes(into, static_cast<std::streamsize>(size));
    if (count > 0)
    {
        out.write(into, count);
        // Asking the stream for its position costs a seek per chunk; after
        // the first chunk of a transfer the position only grows by what was
        // written.
        if (out.fail())
            position_ = -1;
        else if (positionKnown_)
            position_ += count;
        else
            position_ = static_cast<int64_t>(out.tellp());
        positionKnown_ = !out.fail();
        bytesRead_ += count;
        rateWatch_.Add(count);
        UpdateProgress();
    }
    if (BodyBad())
        AbortConnection();
    return static_cast<size_t>(count);
}

std::streamsize HttpTransfer::ReadBodyBytes(char* into, std::streamsize size)
{
    if (reader_ != BodyReader::Direct)
    {
        // What has arrived, as the direct read takes it: a body that
        // trickles in must come back to the read loop, whose checks run
        // between chunks. The peek waits for the first byte or the end.
        if (responseStream_->peek() == std::char_traits<char>::eof())
            return 0;
        return responseStream_->readsome(into, size);
    }
    // Never past the body: the connection may carry the next response.
    const int64_t left = contentLength_ - bytesRead_;
    if (left <= 0 || directEnd_ || directBroken_)
        return 0;
    try
    {
        const int count = SessionReader::Read(*session_, into, std::min<int64_t>(size, left));
        if (count > 0)
            return count;
        directEnd_ = count == 0;
        directBroken_ = count < 0;
    }
    catch (const std::exception&)
    {
        directBroken_ = true;
    }
    return 0;
}

bool HttpTransfer::BodyAtEnd() const
{
    return reader_ == BodyReader::Direct ? directEnd_ : responseStream_->eof();
}

bool HttpTransfer::BodyBad() const
{
    return reader_ == BodyReader::Direct ? directBroken_ : responseStream_->bad();
}

bool HttpTransfer::BodyFailed() const
{
    return reader_ == BodyReader::Direct ? directBroken_ : responseStream_->fail();
}

bool HttpTransfer::CheckBodyEnd()
{
    if (!responseStream_)
        return true;
    const int64_t length = contentLength_;
    if (bodyLimit_ >= 0 && length > bodyLimit_)
    {
        RefuseOverLimit();
        return true;
    }
    if (length != -1 && bytesRead_ >= length)
    {
        EndBody(TransferState::Complete);
        return true;
    }
    if (bodyLimit_ >= 0 && bytesRead_ >= bodyLimit_ && BodyGoesOnPastLimit())
    {
        RefuseOverLimit();
        return true;
    }
    const bool broken = BodyBad() || BodyFailed();
    if (BodyAtEnd() && length == -1 && !BodyBad())
    {
        EndBody(TransferState::Complete);
        return true;
    }
    // An end of stream before the announced length is a connection that went
    // away in the middle of the body: the transfer broke off, it did not end.
    if (BodyAtEnd() || broken)
    {
        AbortConnection();
        const bool shortOfLength = length != -1 && position_ < length + startOffset_;
        failure_ = FailureText(
            shortOfLength ? Failure::ConnectionBrokeOffShort : Failure::ConnectionBrokeOff,
            {{"URL", shownUrl_}, {"N", std::to_string(bytesRead_)}, {"M", std::to_string(length)}});
        EndBody(shortOfLength ? TransferState::Interrupted : TransferState::Failed);
        return true;
    }
    // The same path as a connection that broke off: the caller resumes.
    if (rateWatch_.TooSlow(RateWatch::Clock::now()))
    {
        CLog::GetInstance()->Log(kCategory, CLog::Error, shownUrl_, " sent ", bytesRead_,
                                 " bytes, slower than ", minimumRate_.bytesPerSecond,
                                 " bytes/s for ", minimumRate_.WindowText(), " s");
        AbortConnection();
        failure_ = FailureText(Failure::TransferTooSlow,
                               {{"URL", shownUrl_},
                                {"N", std::to_string(minimumRate_.bytesPerSecond)},
                                {"S", minimumRate_.WindowText()}});
        EndBody(TransferState::Interrupted);
        return true;
    }
    return false;
}

// At the limit of a body whose end only the connection's end shows: one
// byte more, read into the engine's own buffer, tells whether it goes on.
bool HttpTransfer::BodyGoesOnPastLimit()
{
    DecideReader(ChunkSize);
    return ReadBodyBytes(buffer_, 1) > 0;
}

void HttpTransfer::RefuseOverLimit()
{
    CLog::GetInstance()->Log(kCategory, CLog::Error, "The body of ", shownUrl_,
                             " goes on past the ", bodyLimit_, " bytes it may have");
    AbortConnection();
    failure_ =
        FailureText(Failure::ReplyTooLong, {{"URL", shownUrl_}, {"N", std::to_string(bodyLimit_)}});
    bodyLimitExceeded_ = true;
    EndBody(TransferState::Failed);
}

void HttpTransfer::ReadBody(std::ostream& out)
{
    while (!CheckBodyEnd())
        ReadChunk(out);
}

bool HttpTransfer::ReadBody(std::ostream& out, int64_t limit)
{
    SetBodyLimit(limit);
    ReadBody(out);
    return !bodyLimitExceeded_;
}

void HttpTransfer::UpdateProgress()
{
    const int64_t length = contentLength_;
    if (length == -1)
        return;
    const int64_t total = length + startOffset_;
    progress_ = total > 0 ? static_cast<double>(position_) / static_cast<double>(total) : 0.0;
}

void HttpTransfer::EndBody(TransferState state)
{
    state_ = state;
    responseStream_ = nullptr;
}

void HttpTransfer::AbortConnection()
{
    if (session_)
        session_->reset();
}

}  // namespace Korvane::UpdateManager
