/*
 * Sends a file or an in-memory body over HTTP, honouring a Range header and acting out the faults
 * registered for its name. ServeFile and ServeBytes each wrap their source in a stream and hand it
 * to Serve, which folds the faults into a Plan, settles status and headers, and lets CopyBody
 * write the bytes at the pace PaceOf derives. Headers must be final before the response is sent,
 * and the connection is cut only after the body has been flushed.
 */
#include "resources-server/FileResponder.h"

#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/StreamSocket.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "resources-server/RangeHeader.h"

namespace Korvane::Tools
{

namespace
{
using Poco::Net::HTTPResponse;

constexpr size_t kPieceSize = 65536;

// The faults of one request, folded into what the responder has to do.
struct Plan
{
    std::optional<int64_t> dropAfter;
    bool ignoreRange = false;
    std::optional<int64_t> bytesPerSecond;
    std::optional<int64_t> announcedLength;
    std::optional<int64_t> status;
    std::optional<int64_t> stallMilliseconds;
    bool noLength = false;
    bool endless = false;
    std::optional<int64_t> dripMilliseconds;
};

// Faults of different kinds add up in one plan; of two faults of the same kind, the later one in
// the list wins.
Plan PlanFor(const std::vector<Fault>& faults)
{
    Plan plan;
    for (const auto& fault : faults)
    {
        switch (fault.kind)
        {
            case FaultKind::DropAfter:
                plan.dropAfter = fault.value;
                break;
            case FaultKind::IgnoreRange:
                plan.ignoreRange = true;
                break;
            case FaultKind::Throttle:
                // PaceOf divides by this rate, so it is kept at 1 or more.
                plan.bytesPerSecond = std::max<int64_t>(1, fault.value);
                break;
            case FaultKind::WrongLength:
                plan.announcedLength = fault.value;
                break;
            case FaultKind::Status:
                plan.status = fault.value;
                break;
            case FaultKind::StallHeaders:
                plan.stallMilliseconds = fault.value;
                break;
            case FaultKind::NoLength:
                plan.noLength = true;
                break;
            case FaultKind::Endless:
                plan.endless = true;
                break;
            case FaultKind::Drip:
                plan.dripMilliseconds = fault.value;
                break;
        }
    }
    return plan;
}

// The downcast holds because Serve passes its server response. sendBuffer sets the Content-Length
// itself and sends headers and body together.
void SendStatus(HTTPResponse& response, int64_t status)
{
    response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
    response.setContentType("text/plain");
    const std::string body = "fault: status " + std::to_string(status) + "\n";
    static_cast<Poco::Net::HTTPServerResponse&>(response).sendBuffer(body.data(), body.size());
}

// Shuts down the socket under the request in both directions. Only Poco's own request class gives
// access to it; for another class nothing happens.
void CloseConnection(Poco::Net::HTTPServerRequest& request)
{
    if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request))
        impl->socket().shutdown();
}

// How a body is sent: pieces of at most piece bytes, each followed by a pause
// when one is asked for.
struct Pace
{
    size_t piece = kPieceSize;
    std::optional<std::chrono::milliseconds> pause;
};

Pace PaceOf(const Plan& plan)
{
    // A drip takes precedence over a throttle: single bytes, whatever the rate.
    if (plan.dripMilliseconds)
        return {1, std::chrono::milliseconds(*plan.dripMilliseconds)};
    if (!plan.bytesPerSecond)
        return {};
    // About 20 pieces a second; below 20 bytes a second, one byte a piece
    // and a longer pause.
    const int64_t rate = *plan.bytesPerSecond;
    // A rate of 1000 gives 50-byte pieces 50 ms apart; a rate of 7 gives one byte every 143 ms.
    // The pause is rounded up, so the rate is not exceeded, and a piece never outgrows CopyBody's
    // buffer.
    const int64_t piece = std::clamp<int64_t>(rate / 20, 1, kPieceSize);
    return {static_cast<size_t>(piece),
            std::chrono::milliseconds((piece * 1000 + rate - 1) / rate)};
}

// Copies count bytes of in to out, then zeros up to total bytes (an endless
// body: until the client goes away), paced as asked; false when the client
// went away or the server stops.
bool CopyBody(ServerState& state, std::istream& in, std::ostream& out, uint64_t count,
              uint64_t total, const Plan& plan)
{
    std::vector<char> buffer(kPieceSize);
    const Pace pace = PaceOf(plan);
    for (uint64_t sent = 0; sent < total;)
    {
        // A piece stops at count, so the stream is never asked for more than its share. With count
        // 70000, total 100000 and the default piece, the loop writes 65536 and 4464 bytes from the
        // stream, then 30000 zeros.
        const uint64_t left = sent < count ? count - sent : total - sent;
        const size_t size = static_cast<size_t>(std::min<uint64_t>(pace.piece, left));
        if (sent >= count)
            std::fill_n(buffer.begin(), size, '\0');
        else if (!in.read(buffer.data(), static_cast<std::streamsize>(size)))
            return false;
        out.write(buffer.data(), static_cast<std::streamsize>(size));
        if (!out)
            return false;
        sent += size;
        // Without the flush, small pieces would sit in the stream's buffer during the pause and
        // reach the client in one burst.
        if (pace.pause)
            out.flush();
        if (!state.WaitFor(pace.pause.value_or(std::chrono::milliseconds(0))))
            return false;
    }
    // The caller may shut down the socket next, so nothing may be left in the buffer.
    out.flush();
    return static_cast<bool>(out);
}
// Serves size bytes of in, from its start, as a file of that name.
void Serve(ServerState& state, Poco::Net::HTTPServerRequest& request,
           Poco::Net::HTTPServerResponse& response, std::istream& in, uint64_t size,
           const std::string& name, const std::string& contentType)
{
    const Plan plan = PlanFor(state.Faults().Take(name));
    // The stall comes before any header is sent, so the client waits without a single byte. If the
    // wait is cut short, no answer is written here.
    if (plan.stallMilliseconds &&
        !state.WaitFor(std::chrono::milliseconds(*plan.stallMilliseconds)))
        return;
    // A status fault replaces the whole answer: range, length and drop faults have no effect
    // beside it, but a stall has already run.
    if (plan.status)
    {
        SendStatus(response, *plan.status);
        return;
    }

    uint64_t first = 0;
    // last is inclusive. An empty body needs its own case, since size - 1 would wrap around to the
    // largest value.
    uint64_t last = size == 0 ? 0 : size - 1;
    const bool ranged = !plan.ignoreRange && request.has("Range") &&
                        ParseRange(request.get("Range"), size, first, last);
    // For an empty body each range that ParseRange accepts ends here, because first is at least 0.
    if (ranged && first >= size)
    {
        response.setStatusAndReason(HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
        response.set("Content-Range", "bytes */" + std::to_string(size));
        response.setContentLength(0);
        response.send();
        return;
    }
    // Bytes 100 to 199 of 1000 give a length of 100 and "bytes 100-199/1000". An empty body would
    // come out as 1 without the special case.
    const uint64_t length = size == 0 ? 0 : last - first + 1;
    response.setStatusAndReason(ranged ? HTTPResponse::HTTP_PARTIAL_CONTENT
                                       : HTTPResponse::HTTP_OK);
    if (ranged)
        response.set("Content-Range", "bytes " + std::to_string(first) + "-" +
                                          std::to_string(last) + "/" + std::to_string(size));
    response.set("Accept-Ranges", "bytes");
    response.setContentType(contentType);
    const std::string disposition = state.ContentDisposition(name);
    if (!disposition.empty())
        response.set("Content-Disposition", disposition);

    uint64_t toSend = length;
    // With neither a length nor chunks, only the end of the connection marks the end of the body,
    // so it cannot be kept alive. An announced length is still sent for an endless body, unless
    // noLength is set too.
    if (plan.noLength || (plan.endless && !plan.announcedLength))
    {
        response.setChunkedTransferEncoding(false);
        response.setKeepAlive(false);
    }
    else if (plan.announcedLength)
    {
        response.setContentLength64(*plan.announcedLength);
        // For a body of 1000 bytes, an announced 100 sends 100, while an announced 2000 sends all
        // 1000 and leaves the client short.
        toSend = std::min<uint64_t>(length, static_cast<uint64_t>(*plan.announcedLength));
    }
    else
    {
        response.setContentLength64(static_cast<Poco::Int64>(length));
    }
    uint64_t total = plan.endless ? std::numeric_limits<uint64_t>::max() : toSend;
    // A drop counts only when it cuts something off: after 500 bytes it does nothing to a body of
    // 300.
    const bool drops = plan.dropAfter && static_cast<uint64_t>(*plan.dropAfter) < total;
    if (drops)
    {
        total = static_cast<uint64_t>(*plan.dropAfter);
        // CopyBody sizes its pieces by count first, so a count above total could carry it past the
        // drop point.
        toSend = std::min(toSend, total);
    }
    // The bytes sent may not match the length in the header, so no further response can follow on
    // this connection.
    if (drops || plan.announcedLength)
        response.setKeepAlive(false);

    in.seekg(static_cast<std::streamoff>(first));
    std::ostream& out = response.send();
    const bool sent = CopyBody(state, in, out, toSend, total, plan);
    const bool shortOfAnnounced =
        plan.announcedLength && toSend < static_cast<uint64_t>(*plan.announcedLength);
    // Cutting the connection shows the client at once that no more bytes follow. When CopyBody
    // returned false, the client is gone or the server is stopping.
    if (sent && (drops || shortOfAnnounced))
        CloseConnection(request);
}
}  // namespace

// file_size throws when the file cannot be examined, which happens before anything is sent, so the
// request handler can still answer with an error. The size is measured once: a file that shrinks
// afterwards ends the copy early, and one that grows is served up to the old size.
void ServeFile(ServerState& state, Poco::Net::HTTPServerRequest& request,
               Poco::Net::HTTPServerResponse& response, const std::string& path,
               const std::string& name)
{
    std::ifstream in(path, std::ios::binary);
    Serve(state, request, response, in, boost::filesystem::file_size(path), name,
          "application/octet-stream");
}

// The name does not locate anything here; it selects the faults and the Content-Disposition, as it
// does for a file on disk.
void ServeBytes(ServerState& state, Poco::Net::HTTPServerRequest& request,
                Poco::Net::HTTPServerResponse& response, const std::string& bytes,
                const std::string& name, const std::string& contentType)
{
    std::istringstream in(bytes);
    Serve(state, request, response, in, bytes.size(), name, contentType);
}

}  // namespace Korvane::Tools
