// The whole program against nginx serving a static export of the catalog:
// what a maker gets by publishing on an ordinary web server or a CDN instead
// of running the resources server. nginx runs from the export's own
// configuration, on a loopback port, in the test's folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <atomic>
#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <sstream>
#include <thread>

#include "WholeProgramFixture.h"
#include "platform/SystemPaths.h"

namespace Korvane::Test
{
namespace
{
namespace fs = boost::filesystem;

const char* const kNginx = "/usr/sbin/nginx";

std::string ServerProgram()
{
    return BuildPath("tools/resources-server/resources-server");
}

// A full TCP connect is the probe: on loopback it succeeds as soon as something listens on the
// port and is refused at once otherwise. Publish polls it until nginx is up, and the guide's
// TearDown polls it until nginx is gone.
bool Accepts(unsigned short port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// GET on 127.0.0.1:port; the response's header and the body.
std::pair<Poco::Net::HTTPResponse, std::string> Fetch(unsigned short port, const std::string& uri,
                                                      const std::string& affinity = "")
{
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    // An empty affinity sends no header at all, so "" stands for a client that never heard of
    // affinities.
    if (!affinity.empty())
        request.set("Kor-Affinity", affinity);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::string body;
    // receiveResponse fills in the status and headers and returns a stream that belongs to the
    // session, so the body has to be drained here, before the session goes out of scope.
    Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
    return {response, body};
}

// The status and the body.
std::pair<int, std::string> Get(unsigned short port, const std::string& uri,
                                const std::string& affinity = "")
{
    const auto [response, body] = Fetch(port, uri, affinity);
    return {response.getStatus(), body};
}

// A TCP relay in front of nginx that cuts the first connection which carries
// more than dropAfter bytes towards the updater; later ones pass whole.
class DroppingRelay
{
public:
    // The socket is bound and listening before the constructor returns, so a client may connect
    // right away. Failing to get the port throws, which ends the test rather than letting it run
    // without a relay.
    DroppingRelay(unsigned short listenPort, unsigned short targetPort, size_t dropAfter)
        : target_(targetPort), dropAfter_(dropAfter)
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        // Lets bind succeed even when earlier connections on this port still linger in TIME_WAIT.
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = Loopback(listenPort);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 16) != 0)
            throw std::runtime_error("relay cannot listen");
        // Started last, in the constructor's body, when every member is initialised, including
        // pumps_, which is declared after the thread that fills it.
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    // The order matters. The flag and the shutdown come first, so that an accept that is blocked
    // returns with an error and the loop ends. The acceptor is joined before pumps_ is walked,
    // because that thread is the one adding to it. Each pump is then joined, which waits for its
    // connection to end, so the client should be finished before the relay is destroyed.
    ~DroppingRelay()
    {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        acceptor_.join();
        for (auto& pump : pumps_)
            pump.join();
    }

    // Lets a test prove that the cut really took place, and so that the traffic went through the
    // relay and passed the budget.
    bool Dropped() const { return dropped_; }

private:
    static sockaddr_in Loopback(unsigned short port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    // Each accepted client gets its own connection to the target and its own thread, so a slow
    // transfer does not hold up the next connection. Only this loop adds to pumps_, and the
    // destructor reads it after joining this thread, so no lock is needed.
    void AcceptLoop()
    {
        while (!stopping_)
        {
            const int client = accept(listener_, nullptr, nullptr);
            // A failed accept is the way out of the loop: the destructor's shutdown of the
            // listener causes it.
            if (client < 0)
                return;
            const int upstream = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address = Loopback(target_);
            // When the target refuses, the client is simply closed and the loop goes on, so one
            // failed connection does not stop the relay.
            if (connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            {
                close(client);
                close(upstream);
                continue;
            }
            pumps_.emplace_back([this, client, upstream] { Relay(client, upstream); });
        }
    }

    // Runs one connection with a thread per direction: requests on a helper thread without a
    // cutter, replies on this thread with the relay as the cutter. The connection is over when the
    // replies are, whether nginx finished or the budget was spent.
    void Relay(int client, int upstream)
    {
        std::thread requests([client, upstream] { Pump(client, upstream, nullptr); });
        Pump(upstream, client, this);
        // The requests thread may still be blocked in recv on the client; shutting both sockets
        // down wakes it. The descriptors are closed only after the join, since a closed number
        // could be reused by another connection while that thread still works with it.
        shutdown(client, SHUT_RDWR);
        shutdown(upstream, SHUT_RDWR);
        requests.join();
        close(client);
        close(upstream);
    }

    // Copies from one socket to the other until either ends; towards the
    // updater it cuts the connection once the budget is spent.
    static void Pump(int from, int to, DroppingRelay* cutter)
    {
        char buffer[8192];
        size_t sent = 0;
        for (;;)
        {
            const ssize_t got = recv(from, buffer, sizeof buffer, 0);
            // Zero is an orderly end by the peer and a negative value an error; both end this
            // direction.
            if (got <= 0)
                break;
            size_t count = static_cast<size_t>(got);
            bool cut = false;
            if (cutter && !cutter->dropped_ && sent + count > cutter->dropAfter_)
            {
                // Passes on just enough to reach the budget. With a budget of 60000 and full reads
                // of 8192 bytes, seven reads bring sent to 57344; the eighth would make 65536, so
                // 2656 bytes of it go out and the connection ends at exactly 60000. A total that
                // only equals the budget is not cut.
                count = cutter->dropAfter_ - sent;
                cut = !cutter->dropped_.exchange(true);
            }
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
            // would kill the whole test program. The count is zero when the budget was already
            // used up exactly, and then there is nothing to send before the cut.
            if (count > 0 && send(to, buffer, count, MSG_NOSIGNAL) < 0)
                break;
            sent += count;
            if (cut)
                break;
        }
        // Hands the end of the stream on to the receiver. After a cut the updater sees the
        // connection end with fewer bytes than the reply announced.
        shutdown(to, SHUT_WR);
        shutdown(from, SHUT_RD);
    }

    unsigned short target_;
    // Counted per connection over raw bytes, so response headers use up the budget as well as the
    // body.
    size_t dropAfter_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    // Atomic because the pump threads set and test it while the test's own thread reads it through
    // Dropped().
    std::atomic<bool> dropped_{false};
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
};

// Serves an exported catalog through nginx. A test adds its products first and then calls Publish,
// since the export is a snapshot taken at that moment; after that nginx answers on the given port,
// and its access log can be queried with StatusesFor.
class NginxExportTest : public WholeProgramFixture
{
protected:
    void SetUp() override
    {
        WholeProgramFixture::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked here
        // before going on.
        if (IsSkipped())
            return;
        KORVANE_REQUIRE_PROGRAMS(kNginx);
        // nginx's workers read the tree as an unprivileged user.
        chmod(folder.Path().c_str(), 0755);
    }

    // Exports the catalog (and affinity catalogs) for publicPort and starts
    // nginx on nginxPort; both ports are usually the same.
    void Publish(unsigned short publicPort, unsigned short nginxPort,
                 const std::map<std::string, std::string>& affinities = {})
    {
        export_ = folder / "export";
        Arguments argv = {ServerProgram(),  "export",
                          catalog.Folder(), export_,
                          "--base-url",     "http://127.0.0.1:" + std::to_string(publicPort)};
        for (const auto& [value, catalogFolder] : affinities)
        {
            argv.push_back("--affinity");
            argv.push_back(value + "=" + catalogFolder);
        }
        const auto exported = RunProcess(ServerProgram(), argv);
        ASSERT_EQ(exported.exitStatus, 0) << exported.err;
        if (nginxPort != publicPort)
        {
            // The relay takes the public port; nginx moves behind it.
            std::string conf = ReadFile(export_ + "/nginx.conf");
            // Only the listen directive changes. The export was made with the public port in its
            // base URL, so the addresses in the replies still lead to the relay and the installer
            // download passes through it too. The replacement depends on the directive having
            // exactly this form.
            boost::replace_all(conf, "listen 127.0.0.1:" + std::to_string(publicPort) + ";",
                               "listen 127.0.0.1:" + std::to_string(nginxPort) + ";");
            WriteFile(export_ + "/nginx.conf", conf);
        }
        // "-p" makes the export folder the prefix against which nginx.conf and error.log are
        // resolved. "daemon off;" keeps nginx in the foreground, so the process held here is
        // nginx's master itself and not a launcher that exits at once.
        nginx_ = std::make_unique<ChildProcess>(
            kNginx,
            Arguments{"-p", export_, "-c", "nginx.conf", "-e", "error.log", "-g", "daemon off;"});
        // nginx needs a moment before it listens, so the port is polled every 20 ms for up to 10
        // seconds. The check after the loop decides, and shows nginx's own error log on failure.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!Accepts(nginxPort) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(Accepts(nginxPort)) << ReadFile(export_ + "/error.log");
    }

    // The status codes nginx logged for one file, in order.
    std::vector<std::string> StatusesFor(const std::string& file) const
    {
        std::vector<std::string> statuses;
        std::istringstream log(ReadFile(export_ + "/access.log"));
        for (std::string line; std::getline(log, line);)
        {
            // The space after the name keeps a file from matching another whose name merely begins
            // with it.
            const auto request = line.find("\"GET " + file + " ");
            if (request == std::string::npos)
                continue;
            // In a line holding "GET /files/a HTTP/1.1" 206 512, this finds the quote and space
            // that close the request; skipping those two characters leaves 206 as the next three.
            const auto afterQuote = line.find("\" ", request + 1);
            statuses.push_back(line.substr(afterQuote + 2, 3));
        }
        return statuses;
    }

    void TearDown() override
    {
        // nginx is let go before the base fixture is torn down, because it serves from and logs to
        // that fixture's folder.
        nginx_.reset();
        WholeProgramFixture::TearDown();
    }

    std::string export_;
    std::unique_ptr<ChildProcess> nginx_;
};

// Both catalogs describe the same product, 1.2.3 in the main one and 2.0.1 in the ring. The two
// runs differ only in the affinity argument, so the version installed shows which catalog
// answered.
TEST_F(NginxExportTest, UpdateInstallsAndTheAffinityHeaderChoosesTheSecondCatalog)
{
    sandbox.SetApproval("grant");
    AddProduct(Product("E2eNginx", "1.2.3"));
    const std::string ring = folder / "ring";
    AddProduct(Product("E2eNginx", "2.0.1"), ring);
    const unsigned short port = UnusedPort();
    Publish(port, port, {{"staging-ring", ring}});
    const std::string url = "http://127.0.0.1:" + std::to_string(port);

    auto run = RunUpdater(UpdaterPath(), UpdaterArguments("E2eNginx", url));
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(Relaunched(), ExpectedRelaunch(true));
    EXPECT_EQ(InstalledPayload("E2eNginx"), PayloadContent("E2eNginx", "1.2.3"));

    // Both runs expect the same relaunch arguments, so the record of the first is removed;
    // otherwise the second check could pass on it.
    fs::remove(folder / "argv");
    run = RunUpdater(UpdaterPath(),
                     UpdaterArguments("E2eNginx", url, {"--affinity", "staging-ring"}));
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(Relaunched(), ExpectedRelaunch(true));
    EXPECT_EQ(InstalledPayload("E2eNginx"), PayloadContent("E2eNginx", "2.0.1"));
}

// The answers for another platform and the ARM architecture are the
// resources server's own; an undescribed product gets its empty list, and the
// updater ends with status 1 as it does against the server.
TEST_F(NginxExportTest, ArmAndUndescribedProductsAreAnsweredAsTheServerDoes)
{
    AddProduct(Product("E2eNginxArm"));
    StartServer();
    const unsigned short port = UnusedPort();
    Publish(port, port);
    const std::string serverPort = server->BaseUrl().substr(server->BaseUrl().rfind(':') + 1);

    for (const std::string uri : {"/api/resources/soft/E2eNginxArm/macARM/latest?architecture=ARM",
                                  "/api/resources/soft/E2eNginxArm/mac/latest?architecture=ARM",
                                  "/api/resources/soft/E2eUnknown/mac/latest?architecture=ARM"})
    {
        SCOPED_TRACE(uri);
        const auto fromServer = Get(static_cast<unsigned short>(std::stoi(serverPort)), uri);
        auto fromNginx = Get(port, uri);
        // Replies name their own server's address. With nginx's port rewritten to the resources
        // server's, the two bodies must be equal byte for byte.
        boost::replace_all(fromNginx.second, "127.0.0.1:" + std::to_string(port),
                           "127.0.0.1:" + serverPort);
        EXPECT_EQ(fromNginx.first, 200);
        EXPECT_EQ(fromNginx.second, fromServer.second);
    }

    auto updater =
        StartUpdater(UpdaterArguments("E2eUnknown", "http://127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(WaitForExit(*updater), 1);
    EXPECT_FALSE(RelaunchHappened());
}

// The updater talks to the relay on the public port and nginx stands behind it. The padding of
// 300000 bytes is far above the relay's 60000, so the cut falls inside the installer and the
// update can only succeed by carrying on after it.
TEST_F(NginxExportTest, ADroppedConnectionResumesWithNginxsRangeSupport)
{
    sandbox.SetApproval("grant");
    auto product = Product("E2eNginxDrop");
    product.paddingBytes = 300000;
    const std::string installer = AddProduct(product);
    const unsigned short publicPort = UnusedPort();
    const unsigned short nginxPort = UnusedPort();
    Publish(publicPort, nginxPort);
    // Created after Publish, which waits for nginx on its own port, so the relay's target already
    // accepts. It is destroyed at the end of the test body, before TearDown stops nginx.
    DroppingRelay relay(publicPort, nginxPort, 60000);

    const auto run = RunUpdater(
        UpdaterPath(),
        UpdaterArguments("E2eNginxDrop", "http://127.0.0.1:" + std::to_string(publicPort)));
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_TRUE(relay.Dropped());
    EXPECT_EQ(Relaunched(), ExpectedRelaunch(true));
    EXPECT_EQ(InstalledPayload("E2eNginxDrop"), PayloadContent("E2eNginxDrop", "1.2.3"));
    // The first transfer was cut; the next asked for the rest and got it.
    const auto statuses = StatusesFor("/files/" + installer);
    // At least two, since the updater may need more than one further request. 206 is Partial
    // Content: nginx honoured a Range header instead of sending the whole file again.
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses.back(), "206");
}

// nginx compares plain map keys without regard to case and reads some of
// them as its own words; the server matches affinity values exactly. Each
// value here reaches its own catalog and nothing else does.
TEST_F(NginxExportTest, AffinityValuesAreMatchedExactlyAndWithCase)
{
    AddProduct(Product("E2eNginxRing", "1.0"));
    // "default" and "include" are words with a meaning of their own in an nginx map block, "BETA"
    // and "beta" differ only in case, and "v1.0" holds a dot, which a regular expression would
    // take for any character. Each has its own version, so a mix-up shows in the reply.
    const std::map<std::string, std::string> rings = {
        {"default", "2.0.1"}, {"include", "2.0.2"}, {"BETA", "2.0.3"},
        {"beta", "2.0.4"},    {"v1.0", "2.0.5"},
    };
    std::map<std::string, std::string> affinities;
    for (const auto& [value, version] : rings)
    {
        // Named after the version and not the value, so "BETA" and "beta" get ring-2.0.3 and
        // ring-2.0.4, which stay apart even where file names ignore case.
        affinities[value] = folder / ("ring-" + version);
        AddProduct(Product("E2eNginxRing", version), affinities[value]);
    }
    const unsigned short port = UnusedPort();
    Publish(port, port, affinities);
    // "-t" only checks the configuration and exits, here with the same arguments nginx was started
    // with.
    const auto test = RunProcess(kNginx, {kNginx, "-t", "-p", export_, "-c", "nginx.conf", "-e",
                                          "error.log", "-g", "daemon off;"});
    EXPECT_EQ(test.exitStatus, 0) << test.err;

    std::map<std::string, std::string> expected = rings;
    // Near misses that must fall back to the main catalog's 1.0: no header at all, three values
    // that differ only in case, and "v1x0", which would match "v1.0" if its dot were a wildcard.
    for (const char* other : {"", "Beta", "DEFAULT", "Include", "v1x0"})
        expected[other] = "1.0";
    for (const auto& [affinity, version] : expected)
    {
        SCOPED_TRACE("Kor-Affinity: \"" + affinity + "\"");
        const auto [status, body] =
            Get(port, "/api/resources/soft/E2eNginxRing/mac/latest?architecture=intel", affinity);
        EXPECT_EQ(status, 200);
        // The quotes are part of the search, so the whole version has to match and not just its
        // beginning.
        EXPECT_NE(body.find("\"version\":\"" + version + "\""), std::string::npos) << body;
    }
}

// What a CDN in front of nginx goes by: replies vary with the affinity and
// live a minute, installers live a day.
TEST_F(NginxExportTest, RepliesVaryWithTheAffinityAndCarryTheirLifetimes)
{
    const std::string installer = AddProduct(Product("E2eNginxCache"));
    AddProduct(Product("E2eNginxCache", "2.0"), folder / "ring");
    const unsigned short port = UnusedPort();
    Publish(port, port, {{"ring", folder / "ring"}});

    struct Case
    {
        std::string uri;
        std::string affinity;
        std::string cacheControl;
        bool variesWithAffinity;
    };
    // An undescribed product's empty answer is cached like any other reply. The ring's installer
    // has a path of its own under /affinity/ring, so the address alone tells it apart and it needs
    // no Vary.
    const Case cases[] = {
        {"/api/resources/soft/E2eNginxCache/mac/latest?architecture=intel", "",
         "public, max-age=60", true},
        {"/api/resources/soft/E2eNginxCache/mac/latest?architecture=intel", "ring",
         "public, max-age=60", true},
        {"/api/resources/soft/E2eUnknown/mac/latest", "", "public, max-age=60", true},
        {"/files/" + installer, "", "public, max-age=86400", false},
        {"/affinity/ring/files/" + InstallerFileName(Product("E2eNginxCache", "2.0")), "",
         "public, max-age=86400", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.uri + " " + c.affinity);
        const auto [response, body] = Fetch(port, c.uri, c.affinity);
        EXPECT_EQ(response.getStatus(), 200);
        EXPECT_EQ(response.get("Cache-Control", ""), c.cacheControl);
        // A missing header reads as "", so for the installers this requires that no Vary is sent
        // at all.
        EXPECT_EQ(response.get("Vary", ""), c.variesWithAffinity ? "Kor-Affinity" : "");
    }
}

// The maker's guide, run as written: every "sh" block of a section, in order,
// with the installed tools on PATH, the development key as the maker's key
// and nginx on a free loopback port as the maker's address.
class PublishingGuideTest : public WholeProgramFixture
{
protected:
    void TearDown() override
    {
        // nginx runs as the guide starts it: in the background, with a pid file.
        const std::string pid = ReadFile(work_ + "/site/nginx.pid");
        // stoi stops at the line end after the number. An empty text means there is no nginx to
        // stop.
        if (!pid.empty())
            kill(std::stoi(pid), SIGTERM);
        // The guide's shell started this nginx, so it is no child of the test and cannot be waited
        // for; its port falling silent is the sign that it ended. port_ is still 0 when the test
        // stopped before choosing one, and then nothing is waited for.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (port_ && Accepts(port_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        WholeProgramFixture::TearDown();
    }

    static std::string Guide() { return ReadFile(SourcePath("docs/publishing.md")); }

    // The "sh" blocks between the heading "## <section>" and the next heading
    // of that level.
    static std::vector<std::string> Commands(const std::string& section)
    {
        const std::string guide = Guide();
        // The line end in the search keeps a longer heading with the same beginning from matching.
        // For the last section end is npos, and the huge length that results makes substr run to
        // the end of the guide. A section that does not exist makes substr throw.
        const auto start = guide.find("\n## " + section + "\n");
        const auto end = guide.find("\n## ", start + 1);
        std::vector<std::string> blocks;
        std::istringstream lines(guide.substr(start, end - start));
        std::string block;
        bool inside = false;
        for (std::string line; std::getline(lines, line);)
        {
            // Only a line that is exactly "```sh" opens a block, so fenced blocks in other
            // languages are passed over, and their closing fence does nothing while inside is
            // false.
            if (!inside && line == "```sh")
                inside = true;
            else if (inside && line == "```")
            {
                blocks.push_back(block);
                block.clear();
                inside = false;
            }
            else if (inside)
                block += line + "\n";
        }
        return blocks;
    }

    void RunSection(const std::string& section)
    {
        const auto commands = Commands(section);
        // Without this, a section that lost its "sh" blocks would pass with nothing run.
        ASSERT_FALSE(commands.empty()) << "no commands under " << section;
        for (const auto& command : commands)
        {
            SCOPED_TRACE(command);
            // Each block gets a fresh shell in work_, so files carry over to the next block but
            // shell variables and directory changes do not. "-e" ends the block at its first
            // failing command instead of letting a later success hide it.
            const auto run = RunProcess(
                "/bin/sh", {"/bin/sh", "-ec", "cd \"" + work_ + "\"\n" + command}, environment_);
            ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
        }
    }

    // Writes the same file each time, so the payload folder holds one version at a time: the one
    // the next release is to contain.
    void SetPayload(const std::string& version) const
    {
        const std::string file = work_ + "/payload/" + PayloadPath("ACME");
        fs::create_directories(fs::path(file).parent_path());
        WriteFile(file, PayloadContent("ACME", version));
    }

    std::string work_ = folder / "maker";
    // 0 until the test picks a port, which TearDown relies on.
    unsigned short port_ = 0;
    Environment environment_;
};

// Follows a maker through a first release, a local trial and a second release, with the real
// updater installing both releases. Everything runs from an installed copy under prefix, so the
// install rules are tested along with the guide.
TEST_F(PublishingGuideTest, TheGuidePublishesReleasesThatTheUpdaterInstalls)
{
    KORVANE_REQUIRE_PROGRAMS(kNginx);
    const std::string prefix = folder / "prefix";
    const std::string cmake = KORVANE_CMAKE_COMMAND;
    const auto install = RunProcess(cmake, {cmake, "--install", BuildPath(""), "--prefix", prefix});
    ASSERT_EQ(install.exitStatus, 0) << install.out << install.err;
    for (const char* tool : {"korvane-release", "resources-server", "sign-package"})
        ASSERT_TRUE(fs::exists(prefix + "/bin/" + tool)) << tool << " is not installed";

    sandbox.SetApproval("grant");
    chmod(folder.Path().c_str(), 0755);  // nginx's workers read the site
    port_ = UnusedPort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port_);
    // The installed tools come first on PATH, and BASE_URL is the same address the updater is
    // given below, so what the guide publishes is what the updater asks for.
    environment_ = {{"PATH", prefix + "/bin:/usr/sbin:/usr/bin:/bin"},
                    {"KEY", BuildPath("package-signing/development-private.pem")},
                    {"KEYS", prefix + "/libexec/korvane/package-keys.pem"},
                    {"BASE_URL", url}};
    fs::create_directories(work_);

    SetPayload("1.0");
    // A failed ASSERT inside RunSection returns only from that function; this wrapper ends the
    // test as well, so later steps do not run on a half-made site.
    ASSERT_NO_FATAL_FAILURE(RunSection("The first release"));
    ASSERT_TRUE(Accepts(port_)) << ReadFile(work_ + "/site/error.log");
    auto run = RunUpdater(prefix + "/bin/updater", UpdaterArguments("ACME", url));
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(InstalledPayload("ACME"), PayloadContent("ACME", "1.0"));

    // The maker's own trial, in a sandbox of the guide's.
    ASSERT_NO_FATAL_FAILURE(RunSection("Trying a release on your own machine"));
    // The trial's install target lies inside work_, apart from the target the updater run above
    // installed into.
    EXPECT_EQ(ReadFile(work_ + "/trial/target/" + PayloadPath("ACME")),
              PayloadContent("ACME", "1.0"));

    SetPayload("1.1");
    ASSERT_NO_FATAL_FAILURE(RunSection("The next release"));
    // Removes what the first update's relaunch left, so the check below can only see the second.
    fs::remove(folder / "argv");
    run = RunUpdater(prefix + "/bin/updater", UpdaterArguments("ACME", url));
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(Relaunched(), ExpectedRelaunch(true));
    EXPECT_EQ(InstalledPayload("ACME"), PayloadContent("ACME", "1.1"));

    // An older version is refused with the message the guide explains.
    const std::string release = prefix + "/bin/korvane-release";
    // The catalog stands at 1.1 after the second release, so 0.9 must be turned down with status
    // 1.
    const auto older =
        RunProcess(release, {release, "--key", environment_["KEY"], "--catalog", work_ + "/catalog",
                             "--sku", "ACME", "--version", "0.9", work_ + "/payload"});
    EXPECT_EQ(older.exitStatus, 1);
    const std::string message =
        "version 0.9 is not newer than 1.1, the catalog's current version of ACME";
    EXPECT_NE(older.err.find(message), std::string::npos) << older.err;
    // The same text is looked for in the guide, so a change of wording in the tool alone or in the
    // guide alone fails the test.
    EXPECT_NE(Guide().find(message), std::string::npos);
}

}  // namespace
}  // namespace Korvane::Test
