// Measures the time from starting a program to the first request it sends to
// its server: listens on a loopback port, starts the program with every
// "{URL}" in its arguments replaced by this listener's address, and prints the
// milliseconds until the first request line arrives. The program is then
// terminated. Exit status 1 when no request came within the time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
// One budget for the connection and the request line together, counted from just before the fork.
constexpr int kTimeoutMs = 30000;

// Returns the listening descriptor, or -1. Port 0 in the zeroed address lets the kernel pick a
// free port, which getsockname then writes back into the same address.
int ListenOnLoopback(uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    port = ntohs(address.sin_port);
    return fd;
}

std::vector<std::string> WithUrl(int argc, char** argv, const std::string& url)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
    {
        std::string argument = argv[i];
        // The search resumes behind the inserted address, so replaced text is not scanned again; 5
        // is the length of "{URL}".
        for (size_t at = argument.find("{URL}"); at != std::string::npos;
             at = argument.find("{URL}", at + url.size()))
            argument.replace(at, 5, url);
        arguments.push_back(argument);
    }
    return arguments;
}

// Returns the child's pid, or -1 when the fork failed. The pointers borrow the strings' memory, so
// arguments must stay unchanged until the exec; the null pointer marks the end of the list for
// execvp.
pid_t Start(const std::vector<std::string>& arguments)
{
    std::vector<char*> pointers;
    for (const auto& argument : arguments)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    // When the exec fails, _exit ends the child without running the parent's exit handlers or
    // flushing output buffers copied by the fork.
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::execvp(pointers[0], pointers.data());
        ::_exit(127);
    }
    return child;
}

// Never negative, because poll takes a negative time-out as waiting without limit.
int RemainingMs(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// True once a whole request line ("... HTTP/1.x\r\n") has arrived.
bool WaitForRequestLine(int listener, Clock::time_point deadline)
{
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, RemainingMs(deadline)) != 1)
        return false;
    // Only the first connection counts, and no reply is sent on it.
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0)
        return false;
    std::string received;
    char buffer[4096];
    pollfd reading{connection, POLLIN, 0};
    // The search covers all bytes so far, so a "\r\n" split between two reads is still found.
    while (received.find("\r\n") == std::string::npos &&
           ::poll(&reading, 1, RemainingMs(deadline)) == 1)
    {
        const ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<size_t>(n));
    }
    ::close(connection);
    return received.find("\r\n") != std::string::npos;
}

void Terminate(pid_t child)
{
    ::kill(child, SIGTERM);
    // 50 rounds of 20 ms give the program about a second to end on SIGTERM. SIGKILL cannot be
    // caught or ignored, so it is the last resort.
    for (int i = 0; i < 50; ++i)
    {
        if (::waitpid(child, nullptr, WNOHANG) == child)
            return;
        ::usleep(20000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "Usage: startup_bench PROGRAM [ARG...]   ({URL} in an ARG: the listener)\n";
        return 2;
    }
    uint16_t port = 0;
    // Listening starts before the program does, so an early connection waits in the queue instead
    // of being refused.
    const int listener = ListenOnLoopback(port);
    if (listener < 0)
    {
        std::cerr << "startup_bench: cannot listen on loopback\n";
        return 1;
    }
    const auto arguments = WithUrl(argc, argv, "http://127.0.0.1:" + std::to_string(port));
    const auto start = Clock::now();
    const pid_t child = Start(arguments);
    const bool arrived =
        child > 0 && WaitForRequestLine(listener, start + std::chrono::milliseconds(kTimeoutMs));
    // Taken before Terminate, whose wait of up to about a second would otherwise be counted.
    const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (child > 0)
        Terminate(child);
    ::close(listener);
    if (!arrived)
    {
        std::cerr << "startup_bench: no request from " << arguments[0] << '\n';
        return 1;
    }
    std::cout << elapsed << '\n';
    return 0;
}
