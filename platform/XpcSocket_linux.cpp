/*
 * Maps service names to Unix socket paths and opens either end of them, with the helpers a
 * listener needs for peer credentials, complete writes and wake-ups. Both the connecting and the
 * listening side derive the path from ServiceSocketPath, so they meet at the same file. A server
 * first asks for a socket handed over by systemd and binds one itself only when there is none.
 * Failures come back as -1, false or an empty string, with a reason in the error text where a
 * function takes one.
 */
#include "platform/XpcSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/SystemPaths.h"

namespace Korvane::Xpc
{

namespace
{
// Keeps the name a single entry inside the service folder: "a.b-1" passes, while "../x", ".x" and
// the empty name do not.
bool IsPlainServiceName(const std::string& name)
{
    if (name.empty() || name[0] == '.')
        return false;
    for (char c : name)
    {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!plain)
            return false;
    }
    return true;
}

bool FillAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: sun_path has 108 bytes on Linux, so 107 characters are
    // the longest path. The address is already zeroed when this fails.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int NewSocket()
{
    return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

bool PrepareServiceFolder(const std::string& folder, bool privileged, std::string& error)
{
    boost::system::error_code ec;
    boost::filesystem::create_directories(folder, ec);
    if (ec)
    {
        error = "cannot create " + folder + ": " + ec.message();
        return false;
    }
    // Sets the mode whatever the umask was: everyone may reach the sockets inside, but only the
    // folder's owner may add or replace them. The sandbox keeps its own mode.
    if (privileged && Platform::SandboxFolder().empty() && chmod(folder.c_str(), 0755) != 0)
    {
        error = "cannot protect " + folder;
        return false;
    }
    return true;
}

bool SomeoneListens(const sockaddr_un& address)
{
    const int probe = NewSocket();
    if (probe < 0)
        return false;
    // The file alone proves nothing, since it outlives its server; connecting to one that nobody
    // listens on fails.
    const bool answered =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return answered;
}

void RemoveStaleSocket(const std::string& path)
{
    struct stat status
    {
    };
    // lstat does not follow a symbolic link, and anything other than a socket stays, in which case
    // the later bind fails.
    if (lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode))
        unlink(path.c_str());
}
}  // namespace

std::string ExecutableOfProcess(pid_t pid)
{
    char buffer[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t size = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (size <= 0)
        return {};
    // readlink adds no terminating zero, so the length has to come from its result.
    return std::string(buffer, static_cast<size_t>(size));
}

// Empty when the name is not plain, there is no service folder or the path is too long for a
// socket address.
std::string ServiceSocketPath(const std::string& serviceName, bool privileged)
{
    if (!IsPlainServiceName(serviceName))
        return {};
    const std::string folder = Platform::ServiceFolder(privileged);
    if (folder.empty())
        return {};
    const std::string path = folder + "/" + serviceName;
    sockaddr_un address;
    return FillAddress(path, address) ? path : std::string();
}

int ConnectToService(const std::string& serviceName, bool privileged)
{
    sockaddr_un address;
    // An unusable name yields an empty path, which FillAddress accepts; the check of the first
    // byte catches that case.
    if (!FillAddress(ServiceSocketPath(serviceName, privileged), address) || !address.sun_path[0])
        return -1;
    const int fd = NewSocket();
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        close(fd);
        return -1;
    }
    // Switched only after connecting, so that connect itself finishes or fails here. The caller
    // gets a descriptor whose reads and writes do not wait.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

int ListenOnService(const std::string& serviceName, bool privileged, std::string& error)
{
    const std::string path = ServiceSocketPath(serviceName, privileged);
    sockaddr_un address;
    if (path.empty() || !FillAddress(path, address))
    {
        error = "service name or folder unusable for " + serviceName;
        return -1;
    }
    if (!PrepareServiceFolder(Platform::ServiceFolder(privileged), privileged, error))
        return -1;
    // Must come before the removal below, which would otherwise take the socket file away from a
    // running server.
    if (SomeoneListens(address))
    {
        error = serviceName + " is already being served";
        return -1;
    }
    // bind refuses a path that already exists, even when its server is long gone.
    RemoveStaleSocket(path);
    const int fd = NewSocket();
    // Connecting needs write permission on the socket file, which the umask may have withheld from
    // other users. Clients cannot connect before listen, so the mode is in place by then.
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), 0666) != 0 || listen(fd, 16) != 0)
    {
        // Composed before the close, which could change errno.
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

int TakeActivatedSocket(const std::string& serviceName, bool privileged, std::string& error)
{
    error.clear();
    // The argument removes the handover variables from the environment, so child processes do not
    // take the sockets for theirs. A count of zero leaves error empty, which Listener::Start reads
    // as leave to bind its own.
    const int count = sd_listen_fds(1);
    if (count == 0)
        return -1;
    if (count < 0)
    {
        error =
            "the service manager's sockets cannot be taken: " + std::string(std::strerror(-count));
        return -1;
    }
    const std::string path = ServiceSocketPath(serviceName, privileged);
    const int fd = SD_LISTEN_FDS_START;
    if (count != 1 || path.empty() || sd_is_socket_unix(fd, SOCK_STREAM, 1, path.c_str(), 0) <= 0)
    {
        error = "the service manager handed sockets other than one listening on " + path;
        // Closes whatever was handed over: the descriptors start at 3, so a count of two closes 3
        // and 4.
        for (int extra = fd; extra < fd + count; ++extra)
            close(extra);
        return -1;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

bool ReadPeerCredentials(int socket, PeerCredentials& peer)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    // May be empty when the link cannot be read; the call still succeeds, with pid and uid set.
    peer.executable = ExecutableOfProcess(credentials.pid);
    return true;
}

// A zero timeout on a non-blocking socket means sending what fits at once. False can follow a
// partial send.
bool WriteAll(int socket, const std::string& bytes, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t written = 0;
    while (written < bytes.size())
    {
        const ssize_t n =
            send(socket, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n > 0)
        {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return false;
        pollfd ready{socket, POLLOUT, 0};
        // The result does not matter: the next send shows whether there is room, and the deadline
        // ends the loop.
        poll(&ready, 1, static_cast<int>(left));
    }
    return true;
}

bool MakeWakePipe(int fds[2])
{
    // Non-blocking at both ends, so that draining stops at an empty pipe and waking does not wait
    // on a full one.
    return pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0;
}

void Wake(int writeEnd)
{
    const char byte = 1;
    // Only an interruption is retried. If the pipe is full, the reader has a wake-up pending
    // anyway.
    while (write(writeEnd, &byte, 1) < 0 && errno == EINTR)
    {
    }
}

void DrainWakePipe(int readEnd)
{
    char buffer[64];
    // Several wake-ups merge into one, so the reader must check the shared state rather than count
    // bytes. With 100 bytes waiting it reads 64, then 36, then stops.
    while (read(readEnd, buffer, sizeof buffer) > 0)
    {
    }
}

}  // namespace Korvane::Xpc
