/*
 * Builds request frames and takes server frames apart. Both work on the same layout of header
 * lines followed by a free text, which is why the text comes last and needs no escaping.
 */
#include "ipc/SocketFrame.h"

#include <cstring>

namespace Korvane::IPC
{

namespace
{
const std::string kSource = "source";

// The line starting at position (without its line break); position moves past it.
std::string NextLine(const std::string& text, size_t& position)
{
    const size_t end = text.find('\n', position);
    const size_t stop = end == std::string::npos ? text.size() : end;
    std::string line = text.substr(position, stop - position);
    position = end == std::string::npos ? text.size() : end + 1;
    return line;
}

// Without a colon the whole line is returned, so callers test for the colon separately.
std::string KeyOf(const std::string& line)
{
    return line.substr(0, line.find(':'));
}
}  // namespace

std::string EncodeRequestFrame(const std::string& source, const std::string& message,
                               bool wantsReply)
{
    // Source "a", no reply and message "hi" give a body of 27 bytes, so the frame has 31.
    const std::string body =
        "source:" + source + "\nreply:" + (wantsReply ? "1" : "0") + "\nmessage:" + message;
    const auto length = static_cast<uint32_t>(body.size());
    std::string frame(sizeof length, '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    return frame + body;
}

bool ParseServerFrame(const std::string& body, ServerFrame& frame)
{
    size_t position = 0;
    const std::string first = NextLine(body, position);
    if (first.size() < kSource.size() + 1 || first.compare(0, kSource.size(), kSource) != 0)
        return false;
    // Remembered because the text is later cut from the body, not from the line, and may itself
    // contain line breaks.
    size_t lineStart = position;
    std::string line = NextLine(body, position);
    if (KeyOf(line) == "reply")
    {
        const std::string value = line.substr(line.find(':') + 1);
        if (line.find(':') == std::string::npos || (value != "0" && value != "1"))
            return false;
        lineStart = position;
        line = NextLine(body, position);
    }
    const std::string key = KeyOf(line);
    if ((key != "message" && key != "notif") || line.find(':') == std::string::npos)
        return false;
    std::string text = body.substr(lineStart + key.size() + 1);
    // One closing line break is dropped; further ones belong to the text.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    frame.notification = key == "notif";
    frame.text = text;
    return true;
}

}  // namespace Korvane::IPC
