// The result of every message-client operation: a code (0 is success) and a
// message that this library always leaves empty. True when it is a failure.
// Value type; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Korvane::IPC
{

class IPCErrorCode
{
public:
    static constexpr int32_t Success = 0;
    static constexpr int32_t XpcError = 1;      // an XPC error reply of another kind
    static constexpr int32_t NoConnection = 2;  // not connected, lost, or no reply in time (XPC)
    static constexpr int32_t TimedOut = 3;      // socket: no progress in time; socket closed
    static constexpr int32_t ReplyOutstanding = 4;  // a request still waits for its reply
    static constexpr int32_t NoRequest = 5;         // nothing waits for a reply
    static constexpr int32_t MalformedFrame = 6;    // socket: a malformed frame arrived

    IPCErrorCode(int32_t code = Success, std::string message = {})
        : code(code), message(std::move(message))
    {
    }
    virtual ~IPCErrorCode() = default;
    IPCErrorCode(const IPCErrorCode&) = default;
    IPCErrorCode& operator=(const IPCErrorCode&) = default;

    explicit operator bool() const { return code != Success; }
    bool operator==(const IPCErrorCode& other) const { return code == other.code; }
    bool operator!=(const IPCErrorCode& other) const { return code != other.code; }

    int32_t code;
    std::string message;
};

// The shared success value.
extern const IPCErrorCode NoIPCError;

}  // namespace Korvane::IPC
