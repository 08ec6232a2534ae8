#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "NetworkTestSupport.h"
#include "basictools/FailureTexts.h"
#include "network/HttpTransfer.h"
#include "support/Proxies.h"

namespace Korvane::Test
{
namespace
{
using Tools::FaultKind;
using UpdateManager::HttpTransfer;
using UpdateManager::TransferState;

class HttpTransferTest : public ServerFixture
{
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        StartServer();
    }

    std::string Fetch(const std::string& url) { return FetchBody(transfer_, url); }

    HttpTransfer transfer_;
};

// Answers the first connection with a fixed response head, no body, then
// closes it: for heads that the resources server never sends.
class OneAnswerServer
{
public:
    explicit OneAnswerServer(const std::string& head)
        : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)), thread_([this, head] { Serve(head); })
    {
    }
    ~OneAnswerServer() { thread_.join(); }

    std::string Url() const
    {
        return "http://127.0.0.1:" + std::to_string(socket_.address().port()) + "/files/setup.dmg";
    }

private:
    void Serve(const std::string& head)
    {
        if (!socket_.poll(Poco::Timespan(30, 0), Poco::Net::Socket::SELECT_READ))
            return;
        Poco::Net::StreamSocket peer = socket_.acceptConnection();
        char request[4096];
        peer.receiveBytes(request, sizeof request);
        peer.sendBytes(head.data(), static_cast<int>(head.size()));
        peer.shutdownSend();
    }

    Poco::Net::ServerSocket socket_;
    std::thread thread_;
};

TEST_F(HttpTransferTest, WholeBodyWithoutSchemeAndCallerHeaders)
{
    const std::string url = FileUrl("setup.dmg").substr(std::string("http://").size());
    transfer_.Open(url, {{"Kor-Affinity", "beta"}, {"X-Second", "2"}});
    ASSERT_TRUE(transfer_.Accepted());
    EXPECT_EQ(transfer_.ContentLength(), static_cast<int64_t>(InstallerSize));
    std::ostringstream body;
    transfer_.ReadBody(body);
    EXPECT_EQ(transfer_.State(), TransferState::Complete);
    EXPECT_EQ(body.str(), installer_);
    EXPECT_DOUBLE_EQ(transfer_.Progress(), 1.0);
    EXPECT_EQ(transfer_.Extension(), ".dmg");

    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Kor-Affinity"), "beta");
    EXPECT_EQ(requests[0].Header("X-Second"), "2");
    EXPECT_FALSE(requests[0].HasHeader("Range"));
    EXPECT_TRUE(log_->Contains("Request URI: /files/setup.dmg"));
}

TEST_F(HttpTransferTest, ResumeSendsRangeAndBodyStartsAtOffset)
{
    transfer_.SetStartOffset(1000);
    const std::string body = Fetch(FileUrl("setup.dmg"));
    EXPECT_EQ(transfer_.State(), TransferState::Complete);
    EXPECT_FALSE(transfer_.WholeBodyForRange());
    EXPECT_EQ(body, installer_.substr(1000));
    EXPECT_EQ(transfer_.TotalLength(), static_cast<int64_t>(InstallerSize));
    EXPECT_EQ(server_->Requests().back().Header("Range"), "bytes=1000-");
}

TEST_F(HttpTransferTest, WholeBodyForARangeRequestIsReported)
{
    AddFault("setup.dmg", FaultKind::IgnoreRange);
    transfer_.SetStartOffset(1000);
    const std::string body = Fetch(FileUrl("setup.dmg"));
    EXPECT_TRUE(transfer_.Accepted());
    EXPECT_TRUE(transfer_.WholeBodyForRange());
    EXPECT_EQ(body, installer_);
}

TEST_F(HttpTransferTest, RangeNotSatisfiableAtTheEndIsAnEmptyCompleteBody)
{
    transfer_.SetStartOffset(InstallerSize);
    const std::string body = Fetch(FileUrl("setup.dmg"));
    EXPECT_TRUE(transfer_.Accepted());
    EXPECT_EQ(transfer_.ContentLength(), 0);
    EXPECT_EQ(transfer_.State(), TransferState::Complete);
    EXPECT_TRUE(body.empty());
}

TEST_F(HttpTransferTest, RangeNotSatisfiableBeyondTheEndFails)
{
    transfer_.SetStartOffset(InstallerSize + 10);
    Fetch(FileUrl("setup.dmg"));
    EXPECT_FALSE(transfer_.Accepted());
    EXPECT_EQ(transfer_.State(), TransferState::Failed);
    EXPECT_TRUE(log_->Contains("Request /files/setup.dmg failed,\\n  response:\\nHTTP/1.1 416"));
}

// Answers one connection with a canned response, whatever was asked.
class CannedServer
{
public:
    explicit CannedServer(std::string response)
        : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)), response_(std::move(response))
    {
        thread_ = std::thread(
            [this]
            {
                Poco::Net::StreamSocket peer = socket_.acceptConnection();
                std::string request;
                char piece[1024];
                while (request.find("\r\n\r\n") == std::string::npos)
                {
                    const int n = peer.receiveBytes(piece, sizeof piece);
                    if (n <= 0)
                        break;
                    request.append(piece, static_cast<size_t>(n));
                }
                peer.sendBytes(response_.data(), static_cast<int>(response_.size()));
                peer.shutdown();
            });
    }
    ~CannedServer() { thread_.join(); }

    std::string Url() const
    {
        return "http://127.0.0.1:" + std::to_string(socket_.address().port()) + "/x.dmg";
    }

private:
    Poco::Net::ServerSocket socket_;
    std::string response_;
    std::thread thread_;
};

// Lengths near the 64-bit limit cannot be added to a resume offset: such a
// header is refused, never added up.
TEST_F(HttpTransferTest, LengthThatOverflowsWithTheOffsetIsABadHeader)
{
    const std::pair<const char*, const char*> cases[] = {
        {"content_length_overflow.http",
         "Bad response header: Content-Length: 9223372036854775807"},
        {"range_total_overflow.http",
         "Bad response header: Content-Range: bytes */9223372036854775808"},
        // Ten times 2^64, which the library's number parser once read as 0.
        {"range_total_wraps_to_zero.http",
         "Bad response header: Content-Range: bytes */184467440737095516160"},
    };
    for (const auto& [input, line] : cases)
    {
        SCOPED_TRACE(input);
        CannedServer server(
            ReadFile(SourcePath(std::string("tests/fuzz/corpus/headers/") + input)));
        HttpTransfer transfer;
        transfer.SetStartOffset(1);
        FetchBody(transfer, server.Url());
        EXPECT_FALSE(transfer.Accepted());
        EXPECT_EQ(transfer.State(), TransferState::Failed);
        EXPECT_TRUE(log_->Contains(line)) << log_->Text();
    }
}

// Chunks larger than the stream's are read straight from the connection;
// the body must still end exactly where the stream ends it.
TEST_F(HttpTransferTest, LargeChunksEndTheBodyWhereTheStreamDoes)
{
    const struct
    {
        const char* name;
        std::string response;
        std::string body;
        TransferState state;
    } cases[] = {
        {"bytes past the length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789past",
         "0123456789", TransferState::Complete},
        {"cut before the length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
         "0123456789", TransferState::Interrupted},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         "hello world", TransferState::Complete},
        {"no length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", "until the end",
         TransferState::Complete},
    };
    for (const auto& c : cases)
    {
        for (const size_t chunk : {HttpTransfer::ChunkSize, size_t{256 * 1024}})
        {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            CannedServer server(c.response);
            HttpTransfer transfer;
            transfer.Open(server.Url(), {});
            ASSERT_TRUE(transfer.Accepted());
            std::ostringstream body;
            while (!transfer.CheckBodyEnd())
                transfer.ReadChunk(body, chunk);
            EXPECT_EQ(body.str(), c.body);
            EXPECT_EQ(transfer.State(), c.state);
        }
    }
}

// A proxy that answers 407, for a plain request and for a tunnel: the failure
// is the proxy's, named by its address and variable (never its password),
// saying whether credentials were missing or refused; a proxy that is down
// is named as well. A 407 without a proxy is only the server's status.
TEST_F(HttpTransferTest, TheProxyIsNamedWhenTheFailureIsItsOwn)
{
    const std::string answer407 =
        "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
    struct Case
    {
        std::string name;
        std::string variable;     // empty: no proxy
        std::string credentials;  // "user:password@" or empty
        std::string target;       // empty: the canned server itself
        std::optional<Failure> failure;
        bool down;
    };
    const std::string plain = "http://example.invalid/x.dmg";
    const std::string tunnelled = "https://example.invalid/x.dmg";
    const Case cases[] = {
        {"no credentials, plain", "http_proxy", "", plain, Failure::ProxyWantsCredentials, false},
        {"refused credentials, tunnel", "https_proxy", "u:s3cret@", tunnelled,
         Failure::ProxyRefusedCredentials, false},
        {"no credentials, tunnel", "all_proxy", "", tunnelled, Failure::ProxyWantsCredentials,
         false},
        {"down", "http_proxy", "u:s3cret@", plain, Failure::ProxyUnreachable, true},
        {"no proxy", "", "", "", std::nullopt, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::optional<CannedServer> server;
        std::string address = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
        if (!c.down)
        {
            server.emplace(answer407);
            address = server->Url().substr(7, server->Url().rfind('/') - 7);
        }
        std::map<std::string, std::optional<std::string>> variables;
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"})
            variables[name] = std::nullopt;
        if (!c.variable.empty())
            variables[c.variable] = "http://" + c.credentials + address;
        const ScopedEnvironment environment(variables);

        HttpTransfer transfer;
        transfer.Open(c.target.empty() ? server->Url() : c.target, {});
        EXPECT_FALSE(transfer.Accepted());
        EXPECT_EQ(transfer.ProxyFailed(), c.failure.has_value());
        const std::string expected =
            c.failure ? FailureText(*c.failure, {{"PROXY", address},
                                                 {"VARIABLE", c.variable},
                                                 {"ERROR", "Connection refused"}})
                      : server->Url() + " answered 407 Proxy Authentication Required";
        EXPECT_EQ(transfer.Failure(), expected);
        EXPECT_EQ(transfer.Failure().find("s3cret"), std::string::npos);
    }
}

// The server closes a kept connection after a second of silence, as between
// two pieces of a component list; the next request must not fail for it.
TEST_F(HttpTransferTest, KeptConnectionClosedWhileIdleIsReplacedOnce)
{
    Tools::ServerOptions options;
    options.keepAliveSeconds = 1;
    StartServer(options);
    WriteFile(CatalogFile("files/second.dmg"), "second piece");
    EXPECT_EQ(Fetch(FileUrl("setup.dmg")), installer_);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    EXPECT_EQ(Fetch(FileUrl("second.dmg")), "second piece");
    EXPECT_EQ(transfer_.State(), TransferState::Complete);
    EXPECT_TRUE(log_->Contains("Kept connection was closed by the server; sending again"));
}

// A 416 without a Content-Range is a broken exchange; one whose total cannot
// be read is a failed answer, reported with the header.
TEST_F(HttpTransferTest, RangeNotSatisfiableWithoutAUsableTotal)
{
    AddFault("setup.dmg", FaultKind::Status, 416);
    transfer_.SetStartOffset(1000);
    Fetch(FileUrl("setup.dmg"));
    EXPECT_FALSE(transfer_.Accepted());
    EXPECT_EQ(transfer_.State(), TransferState::ConnectionFailed);
    // The library's whole text, not only the exception's name.
    EXPECT_TRUE(log_->Contains("Error connecting to " + FileUrl("setup.dmg") +
                               ": Not found: Content-Range"))
        << log_->Text();

    for (const std::string range : {"bytes */abc", "bytes */"})
    {
        OneAnswerServer server("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: " + range +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        HttpTransfer transfer;
        transfer.SetStartOffset(1000);
        FetchBody(transfer, server.Url());
        EXPECT_FALSE(transfer.Accepted()) << range;
        EXPECT_EQ(transfer.State(), TransferState::Failed) << range;
        EXPECT_TRUE(log_->Contains("Bad response header: Content-Range: " + range + "\n")) << range;
    }
}

TEST_F(HttpTransferTest, NotFoundLogsHeaderAndBody)
{
    Fetch(FileUrl("missing.dmg"));
    EXPECT_FALSE(transfer_.Accepted());
    EXPECT_EQ(transfer_.State(), TransferState::Failed);
    const std::string log = log_->Text();
    // One line: the server's line breaks are written out, so its body cannot
    // add lines to the log.
    const auto line = log.find("Request /files/missing.dmg failed,\\n  response:\\nHTTP/1.1 404");
    ASSERT_NE(line, std::string::npos) << log;
    const auto end = log.find('\n', line);
    EXPECT_LT(log.find("Content-Length: 13\\r\\n", line), end) << log;
    EXPECT_LT(log.find("no such file\\n", line), end) << log;
}

TEST_F(HttpTransferTest, ChosenStatusIsNotAccepted)
{
    AddFault("setup.dmg", FaultKind::Status, 503);
    Fetch(FileUrl("setup.dmg"));
    EXPECT_EQ(transfer_.State(), TransferState::Failed);
    EXPECT_TRUE(log_->Contains("fault: status 503"));
}

TEST_F(HttpTransferTest, ReplyWithoutContentLengthEndsWithTheStream)
{
    AddFault("setup.dmg", FaultKind::NoLength);
    transfer_.Open(FileUrl("setup.dmg"), {});
    ASSERT_TRUE(transfer_.Accepted());
    EXPECT_EQ(transfer_.ContentLength(), -1);
    const double progressAfterOpen = transfer_.Progress();
    std::ostringstream body;
    transfer_.ReadBody(body);
    EXPECT_EQ(transfer_.State(), TransferState::Complete);
    EXPECT_EQ(body.str(), installer_);
    EXPECT_EQ(transfer_.Progress(), progressAfterOpen);
    EXPECT_TRUE(log_->Contains("ContentLength not found in response of request /files/setup.dmg"));
}

// No byte past the limit reaches the output, whether the server announces
// more, or sends more without a length, or sends without end; a body that
// ends at the limit is whole. Through the stream and the direct reader.
TEST_F(HttpTransferTest, BodyLimitKeepsEveryBytePastItOut)
{
    const int64_t size = static_cast<int64_t>(InstallerSize);
    const struct
    {
        const char* name;
        std::vector<FaultKind> faults;
        int64_t limit;
        bool exceeded;
        std::string body;
    } cases[] = {
        {"length at the limit", {}, size, false, installer_},
        {"no length, ends at the limit", {FaultKind::NoLength}, size, false, installer_},
        {"length one past the limit", {}, size - 1, true, ""},
        {"no length, one past the limit",
         {FaultKind::NoLength},
         size - 1,
         true,
         installer_.substr(0, InstallerSize - 1)},
        {"endless", {FaultKind::Endless}, size + 1000, true, installer_ + std::string(1000, '\0')},
        {"no limit", {FaultKind::NoLength}, -1, false, installer_},
    };
    for (const size_t chunk : {HttpTransfer::ChunkSize, size_t(256 * 1024)})
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            for (const FaultKind kind : c.faults)
                AddFault("setup.dmg", kind);
            HttpTransfer transfer;
            transfer.Open(FileUrl("setup.dmg"), {});
            ASSERT_TRUE(transfer.Accepted());
            transfer.SetBodyLimit(c.limit);
            std::ostringstream out;
            while (!transfer.CheckBodyEnd())
                transfer.ReadChunk(out, chunk);
            EXPECT_EQ(transfer.BodyLimitExceeded(), c.exceeded);
            EXPECT_EQ(transfer.State(),
                      c.exceeded ? TransferState::Failed : TransferState::Complete);
            EXPECT_EQ(out.str().size(), c.body.size());
            EXPECT_TRUE(out.str() == c.body);
            const std::string failure =
                c.exceeded ? FailureText(Failure::ReplyTooLong, {{"URL", FileUrl("setup.dmg")},
                                                                 {"N", std::to_string(c.limit)}})
                           : std::string();
            EXPECT_EQ(transfer.Failure(), failure);
        }
    }
}

TEST_F(HttpTransferTest, ConnectionDroppedMidBodyIsInterrupted)
{
    AddFault("setup.dmg", FaultKind::DropAfter, 50000);
    const std::string body = Fetch(FileUrl("setup.dmg"));
    EXPECT_EQ(transfer_.State(), TransferState::Interrupted);
    EXPECT_EQ(body, installer_.substr(0, 50000));
    // The next request on the same transfer gets a fresh connection.
    EXPECT_EQ(Fetch(FileUrl("setup.dmg")), installer_);
}

TEST_F(HttpTransferTest, StalledHeadersEndInATimeOut)
{
    AddFault("setup.dmg", FaultKind::StallHeaders, 5000);
    transfer_.SetTimeout(Poco::Timespan(1, 0));
    transfer_.Open(FileUrl("setup.dmg"), {});
    EXPECT_EQ(transfer_.State(), TransferState::ConnectionFailed);
    EXPECT_TRUE(log_->Contains("Error connecting to " + FileUrl("setup.dmg") + ": "));
}

TEST_F(HttpTransferTest, RefusedConnectionFails)
{
    const std::string url = FileUrl("setup.dmg");
    server_->Stop();
    transfer_.Open(url, {});
    EXPECT_FALSE(transfer_.Accepted());
    EXPECT_EQ(transfer_.State(), TransferState::ConnectionFailed);
    EXPECT_TRUE(log_->Contains("Error connecting to " + url + ": "));
}

TEST_F(HttpTransferTest, PasswordOfAFailedUrlIsNotLogged)
{
    const std::string base = server_->BaseUrl();
    const std::string hostAndPort = base.substr(std::string("http://").size());
    server_->Stop();
    transfer_.Open("http://alice:hunter2@" + hostAndPort + "/files/setup.dmg", {});
    EXPECT_EQ(transfer_.State(), TransferState::ConnectionFailed);
    EXPECT_TRUE(log_->Contains("Error connecting to http://alice:***@" + hostAndPort));
    EXPECT_FALSE(log_->Contains("hunter2"));
}

TEST_F(HttpTransferTest, UnparsableUrlThrows)
{
    EXPECT_THROW(transfer_.Open("http://127.0.0.1:99999999/x", {}), Poco::SyntaxException);
}

struct DispositionCase
{
    const char* disposition;
    const char* extension;
};

void PrintTo(const DispositionCase& c, std::ostream* out)
{
    *out << (*c.disposition ? c.disposition : "no disposition");
}

class DispositionTest : public HttpTransferTest,
                        public ::testing::WithParamInterface<DispositionCase>
{
};

TEST_P(DispositionTest, ExtensionComesFromTheUrlOrTheFileName)
{
    server_->SetContentDisposition("setup.dmg", GetParam().disposition);
    Fetch(FileUrl("setup.dmg"));
    EXPECT_EQ(transfer_.Extension(), GetParam().extension);
}

INSTANTIATE_TEST_SUITE_P(Cases, DispositionTest,
                         ::testing::Values(DispositionCase{"", ".dmg"},
                                           DispositionCase{"attachment; filename=X.pkg", ".pkg"},
                                           DispositionCase{"attachment; filename=\"X.pkg\"",
                                                           ".pkg"},
                                           DispositionCase{"attachment; filename=X", ".dmg"}));

struct AuthenticationCase
{
    const char* userInfo;
    const char* credentials;
    const char* user;
    const char* password;
};

void PrintTo(const AuthenticationCase& c, std::ostream* out)
{
    *out << c.userInfo;
}

class AuthenticationTest : public HttpTransferTest,
                           public ::testing::WithParamInterface<AuthenticationCase>
{
};

TEST_P(AuthenticationTest, UserInformationBecomesBasicAuthentication)
{
    const std::string base = server_->BaseUrl();
    const std::string url = "http://" + std::string(GetParam().userInfo) + "@" +
                            base.substr(std::string("http://").size()) + "/files/setup.dmg";
    EXPECT_EQ(Fetch(url), installer_);

    std::ostringstream encoded;
    Poco::Base64Encoder encoder(encoded);
    encoder << GetParam().credentials;
    encoder.close();
    EXPECT_EQ(server_->Requests().back().Header("Authorization"), "Basic " + encoded.str());
    EXPECT_TRUE(log_->Contains("Authenticate with " + std::string(GetParam().user) + "\n"));
    if (*GetParam().password)
    {
        EXPECT_FALSE(log_->Contains(GetParam().password));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AuthenticationTest,
                         ::testing::Values(AuthenticationCase{"alice:s3cr%3At", "alice:s3cr:t",
                                                              "alice", "s3cr:t"},
                                           AuthenticationCase{"bob", "bob:", "bob", ""}));

}  // namespace
}  // namespace Korvane::Test
