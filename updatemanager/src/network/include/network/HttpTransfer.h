// One GET at a time over HTTP or HTTPS, whose body the caller then pulls in
// chunks of at most 8192 bytes into any output stream. Adds resume (Range),
// basic authentication from the URL, caller headers, the classification of
// the response and the announced file-name extension on top of POCO Net.
// Requests go through the proxy that the environment names (ProxySettings).
// A transfer slower than its minimum rate (TransferRate) ends as a broken
// connection: Interrupted during the body, ConnectionFailed when the header
// takes a whole window. A body limit keeps every byte past it out of the
// output.
//
// Threads: Open, ReadChunk, CheckBodyEnd, ReadBody and the setters belong to
// one thread at a time (the owner's). Progress, Position and ContentLength
// may be read from any thread while the body is transferred.
// Ownership: the object owns its client session and keeps it while scheme,
// host and port stay the same; HTTPS sessions use the process's default
// client TLS context (see SSLContextInitializer).
#pragma once

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "network/ProxySettings.h"
#include "network/ReceiveDeadline.h"
#include "network/TransferRate.h"

namespace Korvane::UpdateManager
{

// The numbers are read by other layers; 2 is not produced.
enum class TransferState : int32_t
{
    Pending = 0,
    Complete = 1,
    Failed = 3,
    Interrupted = 4,
    ConnectionFailed = 5
};

class HttpTransfer
{
public:
    static constexpr size_t ChunkSize = 8192;
    static constexpr int64_t DefaultTimeoutSeconds = 10;
    // How much of a refused response's body goes into its log line.
    static constexpr int64_t RefusedBodyLogLimit = 64 * 1024;

    HttpTransfer();
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    // Sends the request and classifies the response; the body stays unread.
    // Only an unparsable URL throws (Poco::SyntaxException).
    void Open(const std::string& url, const std::map<std::string, std::string>& headers);

    // Reads one chunk of the body into out; returns the number of bytes read.
    size_t ReadChunk(std::ostream& out);
    // The same with chunks of up to maxBytes. Above ChunkSize, a body of
    // known length is read straight from the connection, as much as has
    // arrived in each call: what a large file needs to cost few system calls.
    size_t ReadChunk(std::ostream& out, size_t maxBytes);

    // One step of the read loop: ends the body when it is complete or broken,
    // slower than the minimum rate or longer than the body limit (setting the
    // state) and returns true when there is nothing more to read.
    bool CheckBodyEnd();

    // The whole read loop: consumes the body into out.
    void ReadBody(std::ostream& out);
    // The read loop under a body limit of limit bytes. True when the body
    // ended within it.
    bool ReadBody(std::ostream& out, int64_t limit);

    // The most bytes of the current body that reach the output, from its
    // first byte; -1 (what Open sets) for none. A body announced longer is
    // refused before its first byte, one that goes on past the limit after
    // its last allowed byte (one more byte is read to tell, and dropped):
    // the connection is closed, the transfer Failed and BodyLimitExceeded
    // true. Set after Open, before the body is read.
    void SetBodyLimit(int64_t bytes) { bodyLimit_ = bytes; }
    bool BodyLimitExceeded() const { return bodyLimitExceeded_; }

    bool HasResponseStream() const { return responseStream_ != nullptr; }
    bool Accepted() const { return accepted_; }
    TransferState State() const { return state_; }
    double Progress() const { return progress_.load(); }
    int64_t Position() const { return position_.load(); }
    int64_t ContentLength() const { return contentLength_.load(); }
    int64_t TotalLength() const { return contentLength_.load() + startOffset_; }
    int64_t BytesRead() const { return bytesRead_; }
    const std::string& Extension() const { return extension_; }
    // Why the last request did not give a whole, accepted body, in words for
    // the user: the URL (without its user information) and the network
    // library's words, or the status the server answered. A request through
    // a proxy names the proxy (its address, never its credentials) and the
    // variable that named it. Empty when nothing failed.
    std::string Failure() const;
    // True when the last request failed at the proxy itself: it could not be
    // reached, it wanted credentials (407) or it refused the tunnel.
    bool ProxyFailed() const { return proxyFailed_; }

    int64_t StartOffset() const { return startOffset_; }
    void SetStartOffset(int64_t offset) { startOffset_ = offset; }

    // True when a resume was asked for (start offset > 0) and the server sent
    // the whole body from its first byte instead of the requested range.
    bool WholeBodyForRange() const { return wholeBodyForRange_; }

    // Connection, send and receive time-out of the sessions created from now on.
    void SetTimeout(const Poco::Timespan& timeout) { timeout_ = timeout; }

    // The minimum rate of the requests opened from now on; the constructor
    // takes it from the environment (MinimumRateFromEnvironment).
    void SetMinimumRate(const MinimumRate& rate) { minimumRate_ = rate; }
    const MinimumRate& GetMinimumRate() const { return minimumRate_; }

private:
    void UseSession(bool https, const std::string& host, uint16_t port, const ProxyChoice& proxy);
    void UseProxy(const ProxyChoice& proxy, const std::string& host);
    void RefuseProxy(const ProxyChoice& proxy);
    std::string ConnectFailure(const std::exception& error);
    std::string CredentialsFailure() const;
    void FailAtProxy(const std::string& failure);
    void SendRequest(const std::string& target, const std::string& userInfo,
                     const std::map<std::string, std::string>& headers);
    void ClassifyResponse(const std::string& target);
    void LogResponseHeader();
    bool AcceptRangeNotSatisfiable();
    void ReportRejectedResponse(const std::string& target);
    void RefuseBadHeader(const std::string& name, const std::string& value);
    void Exchange(Poco::Net::HTTPRequest& request);
    void ReceiveResponse();
    bool BodyGoesOnPastLimit();
    void RefuseOverLimit();
    void DecideReader(size_t maxBytes);
    void RetryOnNewConnection(Poco::Net::HTTPRequest& request, bool reused);
    void TakeDispositionExtension();
    void UpdateProgress();
    void EndBody(TransferState state);
    void AbortConnection();
    std::streamsize ReadBodyBytes(char* into, std::streamsize size);
    bool BodyAtEnd() const;
    bool BodyBad() const;
    bool BodyFailed() const;

    // How the body of the current response is read: through the HTTP
    // library's response stream, or straight from the session (chosen at the
    // first chunk, then kept, since the two must not be mixed).
    enum class BodyReader
    {
        Undecided,
        Stream,
        Direct
    };

    std::unique_ptr<Poco::Net::HTTPClientSession> session_;
    bool sessionIsHttps_ = false;
    ProxyServer sessionProxy_;  // none for a direct session
    std::unique_ptr<Poco::Net::HTTPResponse> response_;
    std::istream* responseStream_ = nullptr;
    char buffer_[ChunkSize];
    std::vector<char> largeBuffer_;
    BodyReader reader_ = BodyReader::Undecided;
    bool directEnd_ = false;     // a direct read found the end of the connection
    bool directBroken_ = false;  // a direct read failed
    int64_t bytesRead_ = 0;
    bool positionKnown_ = false;
    std::atomic<double> progress_{0.0};
    std::atomic<int64_t> position_{0};
    TransferState state_ = TransferState::Pending;
    bool accepted_ = false;
    std::atomic<int64_t> contentLength_{-1};
    int64_t startOffset_ = 0;
    std::string extension_;
    std::string shownUrl_;  // the requested URL as the user may see it
    std::string failure_;
    // The proxy of the last request; an empty variable: none.
    ProxyChoice proxy_;
    bool proxyFailed_ = false;
    bool wholeBodyForRange_ = false;
    Poco::Timespan timeout_;
    int64_t bodyLimit_ = -1;
    bool bodyLimitExceeded_ = false;
    MinimumRate minimumRate_;
    RateWatch rateWatch_;
    ReceiveDeadline headerDeadline_;
};

}  // namespace Korvane::UpdateManager
