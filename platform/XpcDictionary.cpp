/*
 * Turns frames into bytes and back, and holds the typed values that they carry. A frame is a
 * 4-byte length followed by a body: kind, reply id, entry count, then a type, key and value for
 * each entry. Encode appends these with PutInteger, and Decode reads them in the same order
 * through a Reader that checks bounds, so a change to one needs the same change in the other.
 */
#include "platform/XpcDictionary.h"

#include <cstring>

namespace Korvane::Xpc
{

namespace
{
constexpr size_t kLengthBytes = 4;

void PutInteger(std::string& out, uint64_t value, size_t bytes)
{
    // The lowest byte goes first, whatever the machine's own order: 258 in 4 bytes becomes 02 01
    // 00 00.
    for (size_t i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}

class Reader
{
public:
    Reader(const std::string& bytes, size_t begin, size_t end)
        : bytes_(bytes), position_(begin), end_(end)
    {
    }

    bool Integer(uint64_t& value, size_t bytes)
    {
        // position_ does not pass end_, so this subtraction cannot wrap, whereas adding a large
        // size to position_ could.
        if (end_ - position_ < bytes)
            return false;
        value = 0;
        for (size_t i = 0; i < bytes; ++i)
            value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes_[position_ + i]))
                     << (8 * i);
        position_ += bytes;
        return true;
    }

    bool Text(std::string& text)
    {
        uint64_t size = 0;
        // The size comes from the input, so it is compared with the bytes left before any text is
        // taken.
        if (!Integer(size, 4) || end_ - position_ < size)
            return false;
        text.assign(bytes_, position_, size);
        position_ += size;
        return true;
    }

    bool AtEnd() const { return position_ == end_; }

private:
    const std::string& bytes_;
    size_t position_;
    size_t end_;
};
}  // namespace

void Dictionary::SetString(const std::string& key, const std::string& value)
{
    values_[key] = {Type::String, value};
}

void Dictionary::SetData(const std::string& key, const std::string& bytes)
{
    values_[key] = {Type::Data, bytes};
}

bool Dictionary::GetString(const std::string& key, std::string& value) const
{
    return Get(key, Type::String, value);
}

bool Dictionary::GetData(const std::string& key, std::string& bytes) const
{
    return Get(key, Type::Data, bytes);
}

bool Dictionary::Get(const std::string& key, Type type, std::string& value) const
{
    const auto found = values_.find(key);
    // A value stored under the other type counts as absent, and the caller's value stays
    // unchanged.
    if (found == values_.end() || found->second.first != type)
        return false;
    value = found->second.second;
    return true;
}

bool FrameCodec::Encode(const Frame& frame, std::string& bytes)
{
    std::string body;
    PutInteger(body, static_cast<uint8_t>(frame.kind), 1);
    PutInteger(body, frame.replyId, 8);
    PutInteger(body, frame.dictionary.values_.size(), 4);
    for (const auto& [key, typed] : frame.dictionary.values_)
    {
        PutInteger(body, static_cast<uint8_t>(typed.first), 1);
        PutInteger(body, key.size(), 4);
        body += key;
        PutInteger(body, typed.second.size(), 4);
        body += typed.second;
        // Checking after each entry stops an oversized body early; bytes is not touched on a
        // refusal.
        if (body.size() > kMaxFrameBytes)
            return false;
    }
    if (body.size() > kMaxFrameBytes)
        return false;
    bytes.clear();
    // The length does not count its own 4 bytes: an empty dictionary gives a body of 1 + 8 + 4 =
    // 13 and 17 bytes in all.
    PutInteger(bytes, body.size(), kLengthBytes);
    bytes += body;
    return true;
}

DecodeResult FrameCodec::Decode(std::string& buffer, Frame& frame)
{
    if (buffer.size() < kLengthBytes)
        return DecodeResult::Incomplete;
    uint64_t length = 0;
    Reader(buffer, 0, kLengthBytes).Integer(length, kLengthBytes);
    // Checked before waiting for the body, so an excessive length fails at once instead of filling
    // the buffer.
    if (length > kMaxFrameBytes)
        return DecodeResult::Malformed;
    if (buffer.size() < kLengthBytes + length)
        return DecodeResult::Incomplete;

    Reader reader(buffer, kLengthBytes, kLengthBytes + length);
    uint64_t kind = 0, count = 0;
    Frame decoded;
    // The range is checked before the cast, so decoded.kind does not get a number outside 1 to 4.
    if (!reader.Integer(kind, 1) || kind < 1 || kind > 4 || !reader.Integer(decoded.replyId, 8) ||
        !reader.Integer(count, 4))
        return DecodeResult::Malformed;
    decoded.kind = static_cast<FrameKind>(kind);
    // Nothing is allocated from count: if it is too high, the reader runs out of bytes and the
    // frame is malformed.
    for (uint64_t i = 0; i < count; ++i)
    {
        uint64_t type = 0;
        std::string key, value;
        if (!reader.Integer(type, 1) || !reader.Text(key) || !reader.Text(value))
            return DecodeResult::Malformed;
        if (type == static_cast<uint8_t>(Dictionary::Type::String))
            decoded.dictionary.SetString(key, value);
        else if (type == static_cast<uint8_t>(Dictionary::Type::Data))
            decoded.dictionary.SetData(key, value);
        else
            return DecodeResult::Malformed;
    }
    // The entries must fill the stated length exactly; bytes left over make the frame malformed.
    if (!reader.AtEnd())
        return DecodeResult::Malformed;
    // buffer and frame change only after a full decode, and bytes of a following frame stay for
    // the next call.
    buffer.erase(0, kLengthBytes + length);
    frame = std::move(decoded);
    return DecodeResult::Complete;
}

}  // namespace Korvane::Xpc
