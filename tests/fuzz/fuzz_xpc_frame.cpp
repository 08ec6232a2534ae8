// What the helper reads from any local user: mini-XPC frames off the socket.
// Every input must decode to a frame, wait for more bytes or be refused, and
// a decoded frame must encode again within the size limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/XpcDictionary.h"

using namespace Korvane::Xpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string buffer(reinterpret_cast<const char*>(data), size);
    for (int frames = 0; frames < 16 && !buffer.empty(); ++frames)
    {
        const size_t before = buffer.size();
        Frame frame;
        const DecodeResult result = FrameCodec::Decode(buffer, frame);
        if (result != DecodeResult::Complete)
            break;
        if (buffer.size() >= before)
            std::abort();  // a complete frame must consume bytes
        std::string encoded;
        if (!FrameCodec::Encode(frame, encoded))
            std::abort();  // what was accepted within the limit must fit again
        Frame again;
        if (FrameCodec::Decode(encoded, again) != DecodeResult::Complete || !encoded.empty() ||
            again.kind != frame.kind || again.replyId != frame.replyId ||
            again.dictionary.Size() != frame.dictionary.Size())
            std::abort();
    }
    return 0;
}
