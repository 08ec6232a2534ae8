/*
 * Makes and applies binary patches, each a single zstd frame that refers back to the whole old
 * file as its prefix. Writer and applier are both streams: pieces go to Feed, pass through the
 * zstd context into buffer_ and on to the descriptor out_, and Finish gives the verdict. The first
 * failure is kept and makes later calls return at once, so a constructor's failure surfaces there
 * too. The writer states the new file's size in the frame; the applier compares that, the bytes
 * made and their SHA-256 with its target. ReadPatchBase loads and hashes an old file for this
 * work.
 */
#include "packages/FilePatch.h"

#include <sys/stat.h>
#include <unistd.h>
// The frame header's reader, which zstd counts among its advanced
// interfaces; Debian's shared library exports it.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "basictools/FileWrites.h"

namespace Korvane::Packages
{

namespace
{
constexpr size_t kReadBlock = 1 << 16;
// zstd's smallest window.
constexpr unsigned kMinWindowLog = 10;

// Halves the value until nothing is left: 5 becomes 2 and then 1, which counts two steps, so bit 2
// is the highest. Both 0 and 1 give 0.
unsigned HighestBit(uint64_t value)
{
    unsigned bit = 0;
    while (value >>= 1)
        ++bit;
    return bit;
}

std::string ZstdError(size_t code)
{
    return ZSTD_getErrorName(code);
}

std::string Bytes(uint64_t count)
{
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}
}  // namespace

void PatchWriter::ContextFree::operator()(ZSTD_CCtx_s* context) const
{
    ZSTD_freeCCtx(context);
}

void PatchApplier::ContextFree::operator()(ZSTD_DCtx_s* context) const
{
    ZSTD_freeDCtx(context);
}

// Picks a power of two strictly above the larger size, so that the window spans either file:
// 1048576 bytes have 20 as their highest bit and give 21, a window of 2097152 bytes, while 300
// bytes give the minimum of 10. A result of 0 says that the sizes need more than
// kMaxPatchWindowLog.
unsigned PatchWindowLog(uint64_t oldSize, uint64_t newSize)
{
    const uint64_t larger = std::max(oldSize, newSize);
    const unsigned log = std::max<unsigned>(kMinWindowLog, HighestBit(larger) + 1);
    return log > kMaxPatchWindowLog ? 0 : log;
}

// Holds when the two sizes add up to less than kMaxPatchWindowBytes. The first comparison keeps
// the subtraction from wrapping below zero, and subtracting instead of adding keeps huge sizes
// from overflowing.
bool FitsPatchMemory(uint64_t oldSize, uint64_t newSize)
{
    return oldSize < kMaxPatchWindowBytes && newSize < kMaxPatchWindowBytes - oldSize;
}

// A failure here sets done_ and leaves buffer_ empty; Feed and Finish test done_ before they use
// the context or the buffer. zstd refers to the old bytes without copying them, so they must stay
// in place and unchanged until Finish has returned.
PatchWriter::PatchWriter(const unsigned char* old, size_t oldSize, uint64_t newSize, int out,
                         uint64_t limit, int level)
    : context_(ZSTD_createCCtx()), out_(out), limit_(limit), newSize_(newSize)
{
    const unsigned windowLog = PatchWindowLog(oldSize, newSize);
    if (!FitsPatchMemory(oldSize, newSize))
    {
        Fail("the two files together have more than the " + Bytes(kMaxPatchWindowBytes) +
             " a patch may use");
        return;
    }
    if (!context_)
    {
        Fail("out of memory");
        return;
    }
    ZSTD_CCtx* context = context_.get();
    for (const auto& [parameter, value] :
         {std::pair<ZSTD_cParameter, int>{ZSTD_c_compressionLevel, level},
          {ZSTD_c_windowLog, static_cast<int>(windowLog)},
          {ZSTD_c_enableLongDistanceMatching, 1},
          {ZSTD_c_contentSizeFlag, 1},
          // The manifest's SHA-256 is the one check of what a patch gives.
          {ZSTD_c_checksumFlag, 0}})
    {
        const size_t result = ZSTD_CCtx_setParameter(context, parameter, value);
        if (ZSTD_isError(result))
        {
            Fail("the compressor refuses its settings: " + ZstdError(result));
            return;
        }
    }
    // The pledge, with the content-size flag set above, puts the new file's size into the frame
    // header, which PatchApplier::ReadHeader insists on.
    size_t result = ZSTD_CCtx_setPledgedSrcSize(context, newSize);
    // An empty old file offers nothing to refer to; the patch is then a plain compressed copy of
    // the new file.
    if (!ZSTD_isError(result) && oldSize > 0)
        result = ZSTD_CCtx_refPrefix(context, old, oldSize);
    if (ZSTD_isError(result))
    {
        Fail("the compressor refuses the files: " + ZstdError(result));
        return;
    }
    buffer_.resize(ZSTD_CStreamOutSize());
}

PatchWriter::~PatchWriter() = default;

// The first outcome stands: once done_ is set, a later error changes nothing. The constant false
// lets callers fail and return in one statement.
bool PatchWriter::Fail(const std::string& error)
{
    if (!done_)
    {
        outcome_ = Outcome::Failed;
        error_ = error;
        done_ = true;
    }
    return false;
}

// Runs zstd until the piece is used up or, with end set, until the frame is closed. One piece may
// fill buffer_ several times, hence the loop.
bool PatchWriter::Pump(const void* data, size_t size, bool end)
{
    ZSTD_inBuffer in{data, size, 0};
    for (;;)
    {
        ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
        const size_t left =
            ZSTD_compressStream2(context_.get(), &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left))
            return Fail("compressing failed: " + ZstdError(left));
        if (out.pos > 0)
        {
            // Tested before the write, so out_ gets at most limit_ bytes: with 900 written and a
            // limit of 1000, 100 more still pass, but 101 end the work as Larger. That is an
            // outcome and not an error, so no message is set.
            if (written_ + out.pos > limit_)
            {
                outcome_ = Outcome::Larger;
                done_ = true;
                return false;
            }
            if (!WriteAll(out_, reinterpret_cast<const char*>(buffer_.data()), out.pos))
                return Fail(std::string("cannot write the patch: ") + std::strerror(errno));
            written_ += out.pos;
        }
        // While feeding, zstd may hold data back, so it is enough that the input is consumed. At
        // the end, left counts the bytes still to be flushed, and 0 means that the frame is
        // complete.
        if (end ? left == 0 : in.pos == in.size)
            return true;
    }
}

bool PatchWriter::Feed(const void* data, size_t size)
{
    if (done_)
        return false;
    // fed_ stays at or below newSize_, so the difference cannot wrap: with 7 of 10 bytes fed, a
    // piece of 4 is refused because 3 remain.
    if (size > newSize_ - fed_)
        return Fail("the new file has more than its " + Bytes(newSize_));
    fed_ += size;
    return Pump(data, size, false);
}

PatchWriter::Outcome PatchWriter::Finish()
{
    if (done_)
        return outcome_;
    if (fed_ != newSize_)
    {
        Fail("the new file ended after " + Bytes(fed_) + " of its " + Bytes(newSize_));
        return outcome_;
    }
    // If Pump fails, it has already settled done_ and the outcome. Otherwise outcome_ keeps the
    // value it started with, and a second call returns it again.
    if (Pump(nullptr, 0, true))
        done_ = true;
    return outcome_;
}

// The target is moved into target_, so the body must read the size from the member. As in the
// writer, the old bytes are referred to and not copied, and must outlive the decoding.
PatchApplier::PatchApplier(const unsigned char* old, size_t oldSize, int out, PatchTarget target)
    : context_(ZSTD_createDCtx()), out_(out), target_(std::move(target))
{
    if (!FitsPatchMemory(oldSize, target_.size))
    {
        Fail("the old file and the file the patch makes have more than the " +
             Bytes(kMaxPatchWindowBytes) + " a patch may use together");
        return;
    }
    if (!context_)
    {
        Fail("out of memory");
        return;
    }
    // The frame names its window; a hostile one may name gigabytes, which
    // the decoder would otherwise allocate.
    size_t result = ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax,
                                           static_cast<int>(kMaxPatchWindowLog));
    if (!ZSTD_isError(result) && oldSize > 0)
        result = ZSTD_DCtx_refPrefix(context_.get(), old, oldSize);
    if (ZSTD_isError(result))
    {
        Fail("the decompressor refuses the old file: " + ZstdError(result));
        return;
    }
    buffer_.resize(ZSTD_DStreamOutSize());
}

PatchApplier::~PatchApplier() = default;

bool PatchApplier::Fail(const std::string& error)
{
    if (!failed_)
    {
        failed_ = true;
        error_ = error;
    }
    return false;
}

// Collects the frame's header, however the patch is cut into pieces, and
// checks what it states before a byte is decoded.
bool PatchApplier::ReadHeader(const unsigned char*& data, size_t& size)
{
    // Advances data and size past the bytes it takes, so that Feed can decode the remainder. A
    // return of true with headerRead_ still unset means that the piece ran out before the header
    // was complete.
    while (size > 0)
    {
        ZSTD_frameHeader header{};
        // zstd answers with 0 for a complete header, with an error, or with the total length it
        // needs to see. That total includes what header_ already holds: if it asks for 5 and 2 are
        // held, 3 more are taken.
        const size_t result = ZSTD_getFrameHeader(&header, header_.data(), header_.size());
        if (ZSTD_isError(result))
            return Fail("the patch is not a zstd frame: " + ZstdError(result));
        if (result == 0)
        {
            if (header.frameType != ZSTD_frame)
                return Fail("the patch is a skippable frame, which patches nothing");
            if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN)
                return Fail("the patch's frame does not state the size of the file it makes");
            if (header.frameContentSize != target_.size)
                return Fail("the patch's frame makes " + Bytes(header.frameContentSize) +
                            ", but the file has " + Bytes(target_.size));
            headerRead_ = true;
            return true;
        }
        const size_t take = std::min(size, result - header_.size());
        header_.insert(header_.end(), data, data + take);
        data += take;
        size -= take;
    }
    return true;
}

bool PatchApplier::Decode(const unsigned char* data, size_t size)
{
    ZSTD_inBuffer in{data, size, 0};
    for (;;)
    {
        // Reached again right after the frame closes, and on every later piece: input left over at
        // that point makes the patch invalid.
        if (frameEnded_)
            return in.pos == in.size || Fail("the patch holds bytes after its frame");
        ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
        const size_t left = ZSTD_decompressStream(context_.get(), &out, &in);
        if (ZSTD_isError(left))
        {
            if (ZSTD_getErrorCode(left) == ZSTD_error_frameParameter_windowTooLarge)
                return Fail("the patch's frame asks for a window larger than the " +
                            Bytes(kMaxPatchWindowBytes) + " a patch may use");
            return Fail("the patch does not decode against the old file: " + ZstdError(left));
        }
        // Checked before the write, so the output stays within the target's size whatever the
        // frame holds. It also keeps written_ at or below target_.size, so this subtraction cannot
        // wrap.
        if (out.pos > target_.size - written_)
            return Fail("the patch makes more than the file's " + Bytes(target_.size));
        if (out.pos > 0 &&
            !WriteAll(out_, reinterpret_cast<const char*>(buffer_.data()), out.pos))
            return Fail(std::string("cannot write the patched file: ") + std::strerror(errno));
        hash_.Add(buffer_.data(), out.pos);
        written_ += out.pos;
        if (left == 0)
            frameEnded_ = true;
        // A full buffer may leave decoded bytes in the decoder: it is asked
        // again until it leaves room.
        else if (in.pos == in.size && out.pos < out.size)
            return true;
    }
}

bool PatchApplier::Feed(const void* data, size_t size)
{
    if (failed_)
        return false;
    auto bytes = static_cast<const unsigned char*>(data);
    if (!headerRead_)
    {
        if (!ReadHeader(bytes, size))
            return false;
        if (!headerRead_)
            return true;
        // The decoder has not seen the collected header bytes yet, so they go in first and the
        // rest of the piece follows.
        const std::vector<unsigned char> header = std::move(header_);
        header_.clear();
        if (!Decode(header.data(), header.size()))
            return false;
    }
    return Decode(bytes, size);
}

// Decode writes as it goes, so out_ already holds the bytes by now; they count as the new file
// once this returns true. The checks go from an empty patch to a complete one, so that a cut-off
// patch is reported as such and not as a wrong digest.
bool PatchApplier::Finish()
{
    if (failed_)
        return false;
    if (!headerRead_)
        return Fail(header_.empty() ? "the patch is empty"
                                    : "the patch ends within its frame's header");
    if (!frameEnded_)
        return Fail("the patch ends before its frame does (" + Bytes(written_) + " of " +
                    Bytes(target_.size) + " made)");
    if (written_ != target_.size)
        return Fail("the patch made " + Bytes(written_) + ", but the file has " +
                    Bytes(target_.size));
    const std::string digest = hash_.HexDigest();
    if (digest != target_.sha256)
        return Fail("the patched file's SHA-256 is " + digest + ", not " + target_.sha256 +
                    " (the old file is not the one the patch was made against)");
    return true;
}

bool ApplyPatch(const unsigned char* old, size_t oldSize, int patch, int out,
                const PatchTarget& target, std::string& error)
{
    PatchApplier applier(old, oldSize, out, target);
    std::vector<unsigned char> block(kReadBlock);
    for (;;)
    {
        const ssize_t got = read(patch, block.data(), block.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            error = std::string("cannot read the patch: ") + std::strerror(errno);
            return false;
        }
        if (got == 0)
            break;
        // A failed Feed has stored its error, and Finish then returns false at once, so both ways
        // out of the loop can meet there.
        if (!applier.Feed(block.data(), static_cast<size_t>(got)))
            break;
    }
    if (applier.Finish())
        return true;
    error = applier.Error();
    return false;
}

// The digest is taken from the very bytes that go into memory, so the two belong together even if
// the file changes meanwhile. On failure sha256 is left alone, while bytes may hold a part of the
// file.
bool ReadPatchBase(int file, std::vector<unsigned char>& bytes, std::string& sha256,
                   std::string& error)
{
    struct stat status
    {
    };
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode))
    {
        error = "it is not a file to read";
        return false;
    }
    if (static_cast<uint64_t>(status.st_size) > kMaxPatchWindowBytes)
    {
        error = "it has " + Bytes(static_cast<uint64_t>(status.st_size)) +
                ", more than a patch applies to";
        return false;
    }
    bytes.clear();
    bytes.reserve(static_cast<size_t>(status.st_size));
    Sha256 hash;
    std::vector<unsigned char> block(kReadBlock);
    for (off_t offset = 0;;)
    {
        // pread leaves the descriptor's own position alone, so the progress is kept in offset.
        const ssize_t got = pread(file, block.data(), block.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            error = std::string("it cannot be read: ") + std::strerror(errno);
            return false;
        }
        if (got == 0)
            break;
        // A file that grows while it is read is bounded all the same.
        if (bytes.size() + static_cast<size_t>(got) > kMaxPatchWindowBytes)
        {
            error = "it has more than " + Bytes(kMaxPatchWindowBytes) +
                    ", more than a patch applies to";
            return false;
        }
        bytes.insert(bytes.end(), block.begin(), block.begin() + got);
        hash.Add(block.data(), static_cast<size_t>(got));
        offset += got;
    }
    sha256 = hash.HexDigest();
    return true;
}

}  // namespace Korvane::Packages
