// Patches of one file against another, as deltas carry them: one zstd frame
// that compresses the new file with the old file as its prefix (the
// dictionary that matches may reach into) and long-distance matching, in a
// window that covers the larger of the two files, as
// `zstd --patch-from --long` makes them. The frame states the new file's
// size. Applying one needs the old file in memory and the decoder's buffer,
// which is never larger than the new file: a pair of files whose sizes
// together pass kMaxPatchWindowBytes is not patched (the delta carries the
// new file whole) and is refused by the applier, so applying a patch takes
// at most that much memory, and a frame that asks for a larger window is
// refused before anything is decoded. Whatever the patch holds, applying it writes at most the size the
// caller declares, through one fixed buffer, hashing as it writes.
// Each object belongs to one thread; the caller owns the old file's bytes and
// the descriptors, which must outlive the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "packages/Sha256.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace Korvane::Packages
{

// The largest window a patch may use or ask for: 256 MiB.
inline constexpr unsigned kMaxPatchWindowLog = 28;
inline constexpr uint64_t kMaxPatchWindowBytes = uint64_t(1) << kMaxPatchWindowLog;

// The compression level patches are made at: past it, patches of changed
// builds shrink little while making them (and finding that a file changed
// wholly) slows down many times.
inline constexpr int kPatchLevel = 9;

// The window a patch between files of these sizes uses: as zstd's, one more
// than the highest bit of the larger size (so it covers that file), at least
// zstd's smallest. 0 when that is more than kMaxPatchWindowLog.
unsigned PatchWindowLog(uint64_t oldSize, uint64_t newSize);

// Whether files of these sizes are patched: the old file, held whole, and
// the decoder's buffer, at most the new file, take less than
// kMaxPatchWindowBytes together (and the window, which covers the larger,
// is within kMaxPatchWindowLog). Otherwise the new file goes whole.
bool FitsPatchMemory(uint64_t oldSize, uint64_t newSize);

// Makes the patch of a new file of newSize bytes, fed in pieces, against the
// old file's bytes, into a descriptor. When the patch would pass limit bytes
// the writer stops (nothing more is written) and Finish says Larger: the
// whole file is smaller.
class PatchWriter
{
public:
    enum class Outcome
    {
        Made,
        Larger,   // the patch would pass the limit
        Failed,   // a write or the compressor failed; see the error
    };

    // The sizes must pass FitsPatchMemory; otherwise every call fails.
    PatchWriter(const unsigned char* old, size_t oldSize, uint64_t newSize, int out,
                uint64_t limit, int level = kPatchLevel);
    ~PatchWriter();
    PatchWriter(const PatchWriter&) = delete;
    PatchWriter& operator=(const PatchWriter&) = delete;

    // The next bytes of the new file. False once the outcome is decided
    // (Larger or Failed); Finish then says which.
    bool Feed(const void* data, size_t size);
    // Ends the frame; fed bytes other than newSize fail.
    Outcome Finish();

    uint64_t Written() const { return written_; }
    const std::string& Error() const { return error_; }

private:
    bool Pump(const void* data, size_t size, bool end);
    bool Fail(const std::string& error);

    struct ContextFree
    {
        void operator()(ZSTD_CCtx_s* context) const;
    };
    std::unique_ptr<ZSTD_CCtx_s, ContextFree> context_;
    std::vector<unsigned char> buffer_;
    int out_;
    uint64_t limit_;
    uint64_t newSize_;
    uint64_t fed_ = 0;
    uint64_t written_ = 0;
    Outcome outcome_ = Outcome::Made;
    bool done_ = false;
    std::string error_;
};

// What applying a patch must give: the new file's size and SHA-256 (64
// lower-case hexadecimal digits), as the delta's manifest states them.
struct PatchTarget
{
    uint64_t size = 0;
    std::string sha256;
};

// Applies one patch, fed in pieces as it is read, against the old file's
// bytes, writing the new file to a descriptor. Refused, with a reason, and
// never more than target.size bytes written: an old file and a target that
// together do not pass FitsPatchMemory (before anything is read), a patch
// that is not one zstd
// frame (a skippable frame, bytes after the frame, a truncated frame), whose
// frame states another size than target.size or none, asks for a window
// larger than kMaxPatchWindowBytes or does not decode against the old file,
// and a result whose SHA-256 is not target.sha256.
class PatchApplier
{
public:
    PatchApplier(const unsigned char* old, size_t oldSize, int out, PatchTarget target);
    ~PatchApplier();
    PatchApplier(const PatchApplier&) = delete;
    PatchApplier& operator=(const PatchApplier&) = delete;

    // The next bytes of the patch; false with Error() once it is refused.
    bool Feed(const void* data, size_t size);
    // The patch has ended: true when it gave the target, whole.
    bool Finish();

    uint64_t Written() const { return written_; }
    const std::string& Error() const { return error_; }

private:
    bool ReadHeader(const unsigned char*& data, size_t& size);
    bool Decode(const unsigned char* data, size_t size);
    bool Fail(const std::string& error);

    struct ContextFree
    {
        void operator()(ZSTD_DCtx_s* context) const;
    };
    std::unique_ptr<ZSTD_DCtx_s, ContextFree> context_;
    std::vector<unsigned char> buffer_;
    std::vector<unsigned char> header_;  // the frame's first bytes, until its header is whole
    int out_;
    PatchTarget target_;
    Sha256 hash_;
    uint64_t written_ = 0;
    bool headerRead_ = false;
    bool frameEnded_ = false;
    bool failed_ = false;
    std::string error_;
};

// Reads the patch from a descriptor (from its current offset to its end) and
// applies it; false with the reason.
bool ApplyPatch(const unsigned char* old, size_t oldSize, int patch, int out,
                const PatchTarget& target, std::string& error);

// Reads a file that a patch applies to, whole, with its SHA-256: at most
// kMaxPatchWindowBytes (a larger file is never patched), from the
// descriptor's start. False with the reason.
bool ReadPatchBase(int file, std::vector<unsigned char>& bytes, std::string& sha256,
                   std::string& error);

}  // namespace Korvane::Packages
