/*
 * Gives tests two HTTP proxies on the loopback address. TinyProxy starts the real tinyproxy as a
 * child process and learns from its log which requests passed through. InterceptingProxy runs a
 * thread of its own that answers a request as if the tunnel were made, but connects the client to
 * one fixed local port whatever host was asked for. It stores the request lines under a mutex,
 * since tests read them while the thread may be adding more.
 */
#include "support/Proxies.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/TestSupport.h"

namespace Korvane::Test
{

namespace
{
const char* const kRequestMark = "Request (file descriptor ";

sockaddr_in Loopback(unsigned short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Tries a real connection and closes it at once. No request is sent, so the probe adds no request
// line to the log.
bool Accepts(unsigned short port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in address = Loopback(port);
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

std::string Configuration(unsigned short port, const std::string& log,
                          const TinyProxyOptions& options)
{
    std::ostringstream text;
    text << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 32\n"
         << "LogFile \"" << log << "\"\nLogLevel Connect\n";
    // Without a user the proxy asks for no login. ConnectPort lines are likewise written only for
    // the ports given.
    if (!options.user.empty())
        text << "BasicAuth " << options.user << " " << options.password << "\n";
    for (const unsigned short allowed : options.connectPorts)
        text << "ConnectPort " << allowed << "\n";
    return text.str();
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        // write may take only part of the data, so the rest is offered again until nothing is
        // left.
        const ssize_t written = write(fd, data, size);
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}
}  // namespace

unsigned short FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("cannot open a socket");
    // Binding to port 0 makes the kernel choose a free port, which getsockname then reads back.
    // Once the socket is closed the port is no longer reserved, so a caller must be ready to find
    // it taken.
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    close(fd);
    if (!bound)
        throw std::runtime_error("cannot find a free port");
    return ntohs(address.sin_port);
}

// tinyproxy cannot listen on port 0 and tell which port it got, so a port
// that was free a moment ago is tried, and another when someone took it.
TinyProxy::TinyProxy(const std::string& workFolder, const TinyProxyOptions& options)
    : log_(workFolder + "/tinyproxy.log")
{
    const std::string configuration = workFolder + "/tinyproxy.conf";
    // port_ stays 0 until a connection succeeds, which is also what ends the attempts. There are
    // at most five, each of up to ten seconds.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt)
    {
        const unsigned short port = FreeLoopbackPort();
        WriteFile(configuration, Configuration(port, log_, options));
        // With -d tinyproxy stays in the foreground, so Running() follows the proxy itself. If it
        // exits early, the wait below ends at once and another port is tried.
        process_ = std::make_unique<ChildProcess>(
            kTinyProxyProgram, std::vector<std::string>{"-d", "-c", configuration});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (process_->Running() && std::chrono::steady_clock::now() < deadline)
        {
            if (Accepts(port))
            {
                port_ = port;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (port_ == 0)
        throw std::runtime_error("tinyproxy did not start listening; its log:\n" + ReadFile(log_));
}

std::string TinyProxy::Url(const std::string& user, const std::string& password) const
{
    const std::string credentials = user.empty() ? "" : user + ":" + password + "@";
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port_);
}

// Lines like "CONNECT   Dec 14 19:36:03.049 [13971]: Request (file
// descriptor 5): GET http://127.0.0.1:1/ HTTP/1.1".
std::vector<ProxiedRequest> TinyProxy::Requests() const
{
    // The log is read from the start on each call, so the list covers the proxy's requests so far.
    // Lines without the mark are passed over.
    std::vector<ProxiedRequest> requests;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line))
    {
        const auto mark = line.find(kRequestMark);
        if (mark == std::string::npos)
            continue;
        const auto colon = line.find("): ", mark);
        if (colon == std::string::npos)
            continue;
        std::istringstream words(line.substr(colon + 3));
        ProxiedRequest request;
        words >> request.method >> request.target;
        requests.push_back(request);
    }
    return requests;
}

size_t TinyProxy::Count(const std::string& method, const std::string& part) const
{
    size_t count = 0;
    // The method must match exactly, the target only in part; an empty part counts each request
    // with that method.
    for (const auto& request : Requests())
        count += request.method == method && request.target.find(part) != std::string::npos;
    return count;
}

InterceptingProxy::InterceptingProxy(unsigned short serverPort) : serverPort_(serverPort)
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("the intercepting proxy cannot listen");
    port_ = ntohs(address.sin_port);
    // The thread starts last, when the socket already listens and port_ is set.
    thread_ = std::thread([this] { Serve(); });
}

InterceptingProxy::~InterceptingProxy()
{
    // The thread must have ended before the listener is closed, because it polls that descriptor.
    // It looks at running_ between its waits, which last 50 ms when idle or tunnelling but up to
    // five seconds while a request head is awaited.
    running_ = false;
    thread_.join();
    close(listener_);
}

std::string InterceptingProxy::Url() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> InterceptingProxy::RequestLines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requestLines_;
}

void InterceptingProxy::Serve()
{
    while (running_)
    {
        pollfd ready{listener_, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0)
            continue;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Tunnel returns only when the connection is over; other clients wait in the listen queue
        // meanwhile. The client's descriptor is closed here, the server's in Tunnel.
        Tunnel(client);
        close(client);
    }
}

// One connection at a time: the request head, the answer, then bytes both
// ways until one side closes.
void InterceptingProxy::Tunnel(int client)
{
    std::string head;
    char buffer[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192)
    {
        pollfd ready{client, POLLIN, 0};
        if (poll(&ready, 1, 5000) <= 0)
            return;
        const ssize_t got = read(client, buffer, sizeof buffer);
        if (got <= 0)
            return;
        head.append(buffer, static_cast<size_t>(got));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Noted before the server is contacted, so a request is listed even if that connection
        // fails. A client that goes silent or closes before its head is complete is not listed.
        requestLines_.push_back(head.substr(0, head.find("\r\n")));
    }
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(serverPort_);
    if (server < 0 ||
        connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        if (server >= 0)
            close(server);
        return;
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    // A read may bring in more than the head. For "CONNECT a:443 HTTP/1.1", a blank line and
    // "abc", the "abc" already belongs to the tunnel and must reach the server first.
    const std::string early = head.substr(head.find("\r\n\r\n") + 4);
    bool open = WriteAll(client, established.data(), established.size()) &&
                WriteAll(server, early.data(), early.size());
    while (open && running_)
    {
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(ends, 2, 50) <= 0)
            continue;
        for (int i = 0; i < 2 && open; ++i)
        {
            // Any event leads to a read, so a hang-up shows as a read of no bytes and ends the
            // tunnel.
            if (ends[i].revents == 0)
                continue;
            const ssize_t got = read(ends[i].fd, buffer, sizeof buffer);
            // 1 - i picks the other end: what is read from the client, 0, goes to the server, 1,
            // and the other way round.
            open = got > 0 && WriteAll(ends[1 - i].fd, buffer, static_cast<size_t>(got));
        }
    }
    close(server);
}

}  // namespace Korvane::Test
