// The frames of the socket transport: a 4-byte length in host byte order,
// then lines "source:<name>", optionally "reply:0|1", and last "message:" or
// "notif:" followed by the text up to the end of the frame. Pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace Korvane::IPC
{

// Frames above this length are refused as malformed rather than buffered.
constexpr uint32_t kMaxSocketFrameBytes = 16 * 1024 * 1024;

// A request frame with its length; requests end without a line break.
std::string EncodeRequestFrame(const std::string& source, const std::string& message,
                               bool wantsReply);

struct ServerFrame
{
    bool notification = false;
    std::string text;
};

// From a frame's body (the bytes after the length). False when malformed.
bool ParseServerFrame(const std::string& body, ServerFrame& frame);

}  // namespace Korvane::IPC
