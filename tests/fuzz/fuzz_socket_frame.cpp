// The socket transport's server frames, as any process listening on the
// socket path may send them, and the request frames the client writes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ipc/SocketFrame.h"

using namespace Korvane::IPC;

namespace
{
// A request frame read back with the server-side rules gives the message
// unchanged, unless a final line break was dropped as the format says.
void CheckRequestRoundTrip(const std::string& source, const std::string& message)
{
    if (source.find('\n') != std::string::npos || (!message.empty() && message.back() == '\n'))
        return;
    const std::string frame = EncodeRequestFrame(source, message, true);
    ServerFrame parsed;
    if (frame.size() < 4 || !ParseServerFrame(frame.substr(4), parsed) || parsed.notification ||
        parsed.text != message)
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    ServerFrame frame;
    if (ParseServerFrame(body, frame) && frame.text.size() > body.size())
        std::abort();  // the text is cut from the frame, never grown

    const auto split = body.find('\0');
    if (split != std::string::npos)
        CheckRequestRoundTrip(body.substr(0, split), body.substr(split + 1));
    return 0;
}
