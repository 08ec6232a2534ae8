// Messages of the mini-XPC: a dictionary of string and data values, and the
// frame that carries one over a Unix-domain stream socket (a 4-byte length,
// then kind, reply id and entries). Frames over 64 KiB are refused. Value
// types, no shared state; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Korvane::Xpc
{

class Dictionary
{
public:
    void SetString(const std::string& key, const std::string& value);
    void SetData(const std::string& key, const std::string& bytes);
    // False when the key is missing or holds a value of the other type.
    bool GetString(const std::string& key, std::string& value) const;
    bool GetData(const std::string& key, std::string& bytes) const;
    size_t Size() const { return values_.size(); }

private:
    friend class FrameCodec;
    enum class Type : uint8_t
    {
        String = 1,
        Data = 2,
    };
    bool Get(const std::string& key, Type type, std::string& value) const;

    std::map<std::string, std::pair<Type, std::string>> values_;
};

enum class FrameKind : uint8_t
{
    Message = 1,              // wants no reply
    Request = 2,              // wants the reply with the same id
    Reply = 3,                // answers the request with the same id
    TerminationImminent = 4,  // the service is shutting down
};

struct Frame
{
    FrameKind kind = FrameKind::Message;
    uint64_t replyId = 0;
    Dictionary dictionary;
};

constexpr size_t kMaxFrameBytes = 64 * 1024;

enum class DecodeResult
{
    Incomplete,
    Complete,
    Malformed,
};

class FrameCodec
{
public:
    // False when the frame would exceed kMaxFrameBytes.
    static bool Encode(const Frame& frame, std::string& bytes);
    // Takes one complete frame off the front of buffer. Malformed covers a
    // length over the limit and contents that do not parse.
    static DecodeResult Decode(std::string& buffer, Frame& frame);
};

}  // namespace Korvane::Xpc
