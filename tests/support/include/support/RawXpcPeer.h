// A mini-XPC client made of a bare socket, as an attacker would write one:
// it connects without checking the listener, sends frames and reads what
// comes back. Header-only, for suites that link the platform layer. One
// thread per object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/XpcDictionary.h"
#include "platform/XpcSocket.h"

namespace Korvane::Test
{

class RawXpcPeer
{
public:
    enum class Outcome
    {
        Reply,         // a reply frame; its "message" is in text
        Notification,  // a frame the service sent unasked (a refusal, say)
        Closed,        // the service closed the connection, or nothing came in time
    };

    // Connected to the service (blocking), or Fd() < 0.
    RawXpcPeer(const std::string& service, bool privileged)
        : fd_(Xpc::ConnectToService(service, privileged))
    {
        if (fd_ >= 0)
            fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    // Adopts a connected socket.
    explicit RawXpcPeer(int fd) : fd_(fd) {}
    ~RawXpcPeer()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    RawXpcPeer(const RawXpcPeer&) = delete;
    RawXpcPeer& operator=(const RawXpcPeer&) = delete;

    int Fd() const { return fd_; }

    bool SendBytes(const std::string& bytes) const
    {
        // No SIGPIPE when the service has closed: that is an outcome here.
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    static std::string RequestBytes(const std::string& text, uint64_t replyId = 1)
    {
        Xpc::Frame frame;
        frame.kind = Xpc::FrameKind::Request;
        frame.replyId = replyId;
        frame.dictionary.SetString("source", "updater");
        frame.dictionary.SetData("message", text);
        std::string bytes;
        Xpc::FrameCodec::Encode(frame, bytes);
        return bytes;
    }

    bool SendRequest(const std::string& text) const { return SendBytes(RequestBytes(text)); }

    // The next frame, waiting at most patienceMs for each piece of it.
    Outcome Read(std::string& text, int patienceMs = 20000)
    {
        for (;;)
        {
            Xpc::Frame frame;
            const Xpc::DecodeResult result = Xpc::FrameCodec::Decode(inbound_, frame);
            if (result == Xpc::DecodeResult::Malformed)
                return Outcome::Closed;
            if (result == Xpc::DecodeResult::Complete)
            {
                text.clear();
                frame.dictionary.GetData("message", text);
                return frame.kind == Xpc::FrameKind::Reply ? Outcome::Reply : Outcome::Notification;
            }
            pollfd ready{fd_, POLLIN, 0};
            char buffer[4096];
            if (poll(&ready, 1, patienceMs) <= 0)
                return Outcome::Closed;
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return Outcome::Closed;
            inbound_.append(buffer, static_cast<size_t>(n));
        }
    }

    // True when the service closes the connection (no frame comes first).
    bool ClosedByService(int patienceMs = 20000)
    {
        std::string text;
        return Read(text, patienceMs) == Outcome::Closed && EndOfStream();
    }

    // The reply to one request, or "<closed>" / "<notification: text>".
    std::string Ask(const std::string& request)
    {
        // A refused connection may be closed before the request goes out;
        // what the service sent first is still there to read.
        SendRequest(request);
        std::string text;
        switch (Read(text))
        {
            case Outcome::Reply:
                return text;
            case Outcome::Notification:
                return "<notification: " + text + ">";
            default:
                return "<closed>";
        }
    }

private:
    bool EndOfStream() const
    {
        char byte;
        pollfd ready{fd_, POLLIN, 0};
        return poll(&ready, 1, 0) > 0 && read(fd_, &byte, 1) == 0;
    }

    int fd_ = -1;
    std::string inbound_;
};

}  // namespace Korvane::Test
