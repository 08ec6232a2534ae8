// The Unix-domain socket plumbing beneath the mini-XPC: where a service's
// socket lives, connecting and listening, whole-buffer writes and the peer's
// credentials. Stateless functions on descriptors; any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace Korvane::Xpc
{

struct PeerCredentials
{
    pid_t pid = 0;
    uid_t uid = 0;
    std::string executable;  // real path of the peer's program, empty when unknown
};

// Empty when the name is not a plain service name or the path would not fit
// a socket address.
std::string ServiceSocketPath(const std::string& serviceName, bool privileged);

// A connected, non-blocking, close-on-exec socket, or -1.
int ConnectToService(const std::string& serviceName, bool privileged);

// A listening socket that everybody may connect to (peers are checked per
// message), or -1 with the reason in error.
int ListenOnService(const std::string& serviceName, bool privileged, std::string& error);

// The listening socket that the service manager opened for the service and
// handed to this process when it started it, or -1: with the reason in error
// when it handed something else, with error empty when it handed nothing.
int TakeActivatedSocket(const std::string& serviceName, bool privileged, std::string& error);

bool ReadPeerCredentials(int socket, PeerCredentials& peer);

// The program a process runs now, as PeerCredentials::executable gives it.
std::string ExecutableOfProcess(pid_t pid);

// Writes every byte, waiting while the socket is full, at most timeoutMs in all.
bool WriteAll(int socket, const std::string& bytes, int timeoutMs);

// A non-blocking close-on-exec pipe whose read end wakes a poll loop.
bool MakeWakePipe(int fds[2]);
void Wake(int writeEnd);
void DrainWakePipe(int readEnd);

}  // namespace Korvane::Xpc
