/*
 * Exercises binary patches between an old and a new file, from making them to applying them.
 * MakePatchFile runs a PatchWriter into a patch file, the test reads that file back, and Apply
 * feeds its bytes to a PatchApplier, which holds the result to a target size and SHA-256. Both
 * helpers feed in pieces, then finish, then take the error text, and close the output themselves.
 * HandMadeFrame builds frames byte by byte for cases that the writer is not used to make. Random
 * inputs come from fixed seeds, so a failure repeats with the same bytes.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "packages/FilePatch.h"
#include "packages/Sha256.h"
#include "support/TestSupport.h"

namespace
{
using namespace Korvane::Packages;
namespace kt = Korvane::Test;

constexpr uint64_t kMiB = 1 << 20;

// Takes eight bytes from each number, lowest byte first, so the result does not depend on the
// machine's byte order. A size that is no multiple of 8 cuts the last number short: size 10 takes
// all of the first number and two bytes of the second. The same size and seed give the same bytes.
std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i += 8)
    {
        const uint64_t value = random();
        for (size_t j = 0; j < 8 && i + j < size; ++j)
            bytes[i + j] = static_cast<char>(value >> (8 * j));
    }
    return bytes;
}

// The file with a few runs of its bytes replaced and a run inserted: what a
// new build of one file of a product looks like.
std::string Changed(std::string bytes, size_t changedBytes, unsigned seed)
{
    // This generator picks the places; the replacement bytes use seed + 1 to seed + 8 and the
    // insertion seed + 100, so no two runs within a call share their content.
    std::mt19937_64 random(seed);
    const size_t runs = 8;
    for (size_t run = 0; run < runs && !bytes.empty(); ++run)
    {
        // The minimum keeps a run inside a file shorter than the run itself.
        const size_t length = std::min(changedBytes / runs, bytes.size());
        // The + 1 allows a run that ends at the last byte, and keeps the divisor at 1 rather than
        // 0 when the run is as long as the file. Runs may overlap, so less than changedBytes may
        // be replaced.
        const size_t at = random() % (bytes.size() - length + 1);
        bytes.replace(at, length, RandomBytes(length, seed + static_cast<unsigned>(run) + 1));
    }
    // Replacing keeps the length, but this insertion moves all that follows it, so old and new
    // data no longer line up by offset. The result is changedBytes / 8 longer than the input:
    // 8,192 bytes for a change of 64 KiB. An empty input gets the insertion alone.
    bytes.insert(bytes.size() / 3, RandomBytes(changedBytes / runs, seed + 100));
    return bytes;
}

std::string Sha256Of(const std::string& bytes)
{
    Sha256 hash;
    hash.Add(bytes.data(), bytes.size());
    return hash.HexDigest();
}

// The pointer is into the string, so the string must outlive the writer or applier that is given
// it and must not change meanwhile.
const unsigned char* Data(const std::string& bytes)
{
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

// Truncating matters because tests use one path for several rounds: a shorter result would
// otherwise keep the tail of the longer one before it. The caller closes the descriptor.
int OpenFresh(const std::string& path)
{
    return open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// Makes the patch of fresh against old into a file; its bytes, or an empty
// text when the writer did not make it.
PatchWriter::Outcome MakePatchFile(const std::string& old, const std::string& fresh,
                                   const std::string& path, uint64_t limit, std::string& error,
                                   size_t piece = 1 << 20)
{
    // The return value is the writer's outcome; the patch itself stays in the file at path, for
    // the caller to read.
    const int out = OpenFresh(path);
    PatchWriter writer(Data(old), old.size(), fresh.size(), out, limit, 3);
    // The last piece is cut to what is left. An empty new file is not fed at all, so Finish alone
    // has to make its patch. After a refused piece the loop ends, but Finish still runs, since the
    // outcome comes from it.
    for (size_t at = 0; at < fresh.size(); at += piece)
        if (!writer.Feed(fresh.data() + at, std::min(piece, fresh.size() - at)))
            break;
    const PatchWriter::Outcome outcome = writer.Finish();
    error = writer.Error();
    close(out);
    return outcome;
}

// What one run of the applier left behind. The output is read back from the file while written is
// the applier's own count, so a test can check one against the other.
struct Applied
{
    bool ok = false;
    std::string error;
    std::string output;
    uint64_t written = 0;
};

// Applies the patch's bytes, fed in pieces of that size, to a new file.
Applied Apply(const std::string& old, const std::string& patch, const PatchTarget& target,
              const std::string& outputPath, size_t piece = 1 << 16)
{
    Applied applied;
    const int out = OpenFresh(outputPath);
    PatchApplier applier(Data(old), old.size(), out, target);
    bool fed = true;
    // The first refused piece ends the feeding, and Finish is then skipped, so the error is the
    // one that Feed left. An empty patch makes no call to Feed, which leaves it to Finish to
    // refuse it.
    for (size_t at = 0; fed && at < patch.size(); at += piece)
        fed = applier.Feed(patch.data() + at, std::min(piece, patch.size() - at));
    applied.ok = fed && applier.Finish();
    applied.error = applier.Error();
    applied.written = applier.Written();
    close(out);
    // Read whether or not the patch was applied, so that tests can also bound what a refused patch
    // wrote.
    applied.output = kt::ReadFile(outputPath);
    return applied;
}

// A zstd frame made by hand: a window of 2^windowLog bytes (not a single
// segment, so the descriptor byte is there), the content size it states, and
// one raw block of the content.
std::string HandMadeFrame(unsigned windowLog, uint32_t statedSize, const std::string& content)
{
    // The stated size and the content are separate arguments so that a test can make them
    // disagree.
    std::string frame = "\x28\xb5\x2f\xfd";
    frame += '\x80';  // a 4-byte content size, no checksum, no dictionary
    // The upper five bits hold the exponent, counted from 10, and the lower three a fraction, left
    // at zero here. A windowLog of 28 gives 18 << 3 = 144, a window of 256 MiB. Logs below 10
    // cannot be written this way.
    frame += static_cast<char>((windowLog - 10) << 3);
    for (int i = 0; i < 4; ++i)
        frame += static_cast<char>(statedSize >> (8 * i));
    // The size sits above three low bits: bit 0 marks the last block, and zero in the next two
    // means raw. Twelve bytes give (12 << 3) | 1 = 97, stored in three bytes with the lowest
    // first.
    const uint32_t block = (static_cast<uint32_t>(content.size()) << 3) | 1;  // raw, last
    for (int i = 0; i < 3; ++i)
        frame += static_cast<char>(block >> (8 * i));
    return frame + content;
}
}  // namespace

TEST(FilePatch, WindowCoversTheLargerFileUpTo256MiB)
{
    // The log is the smallest, from 10 up, whose power of two is greater than the larger file. The
    // comparison is strict: 1,023 bytes fit a log of 10 but 1,024 need 11, and 8 MiB needs 24
    // although 2^23 is exactly 8 MiB. A file of 256 MiB would need 29, and the answer is then 0,
    // for no window.
    const struct
    {
        uint64_t old, fresh;
        unsigned log;
    } cases[] = {
        {0, 0, 10},
        {1, 0, 10},
        {1023, 0, 10},
        {1024, 0, 11},
        {5 * kMiB, 5 * kMiB + 10, 23},
        {0, 8 * kMiB, 24},
        {256 * kMiB - 1, 0, 28},
        {0, 256 * kMiB - 1, 28},
        {256 * kMiB, 1, 0},
        {1, 256 * kMiB, 0},
        {UINT64_MAX, 0, 0},
    };
    for (const auto& item : cases)
        EXPECT_EQ(PatchWindowLog(item.old, item.fresh), item.log)
            << item.old << " and " << item.fresh;
}

TEST(FilePatch, FilesArePatchedOnlyWhenBothFitTheMemoryTogether)
{
    // The limit is on the sum, which must stay below 256 MiB: two files of 128 MiB miss it by one
    // byte. The UINT64_MAX rows would wrap round to 0 in a plain addition and seem to fit, so they
    // hold the check to one that does not overflow.
    const struct
    {
        uint64_t old, fresh;
        bool fits;
    } cases[] = {
        {0, 0, true},
        {128 * kMiB, 128 * kMiB - 1, true},
        {128 * kMiB, 128 * kMiB, false},
        {256 * kMiB - 1, 0, true},
        {0, 256 * kMiB - 1, true},
        {256 * kMiB, 0, false},
        {1, 256 * kMiB - 1, false},
        {UINT64_MAX, 1, false},
        {1, UINT64_MAX, false},
    };
    for (const auto& item : cases)
    {
        EXPECT_EQ(FitsPatchMemory(item.old, item.fresh), item.fits)
            << item.old << " and " << item.fresh;
        // Files that fit together must also have a window. The reverse is not asked for, as the
        // window depends on the larger file alone and the memory on both.
        if (item.fits)
        {
            EXPECT_NE(PatchWindowLog(item.old, item.fresh), 0u);
        }
    }
}

// Neither side takes files that would need more memory together, whatever
// the patch: the applier refuses before it reads a byte of it.
TEST(FilePatch, FilesPastTheMemoryAreRefusedOnBothSides)
{
    kt::TempDir dir;
    // Together with a new file of 100 MiB this makes 300 MiB, though each of the two is below 256
    // MiB by itself. That way the sum is what gets refused, not a single size.
    const size_t oldSize = 200 * kMiB;
    // Never touched: the refusal comes before the old file is read.
    void* old = mmap(nullptr, oldSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(old, MAP_FAILED);
    const auto* bytes = static_cast<const unsigned char*>(old);
    const int out = OpenFresh(dir / "out");
    {
        // Finish is called with nothing fed, so the refusal has to come from the sizes given to
        // the constructor.
        PatchWriter writer(bytes, oldSize, 100 * kMiB, out, UINT64_MAX, 3);
        EXPECT_EQ(writer.Finish(), PatchWriter::Outcome::Failed);
        EXPECT_NE(writer.Error().find("together have more than the 268435456 bytes"),
                  std::string::npos)
            << writer.Error();
    }
    const std::string frame = HandMadeFrame(20, 3, "abc");
    // The same frame goes to both rounds. With a target of 3 bytes and an empty old file it is
    // applied, which shows that the refusal in the other round comes from the sizes and not from
    // the frame.
    for (const uint64_t size : {uint64_t(100) * kMiB, uint64_t(3)})
    {
        PatchApplier applier(bytes, size == 3 ? 0 : oldSize, out, {size, Sha256Of("abc")});
        const bool applied = applier.Feed(frame.data(), frame.size()) && applier.Finish();
        EXPECT_EQ(applied, size == 3) << applier.Error();
        if (size != 3)
        {
            EXPECT_NE(applier.Error().find("have more than the 268435456 bytes a patch may use"),
                      std::string::npos)
                << applier.Error();
        }
    }
    close(out);
    munmap(old, oldSize);
}

TEST(FilePatch, SmallChangeToSeveralMiBGivesSmallPatchThatRestoresTheFile)
{
    kt::TempDir dir;
    const std::string old = RandomBytes(6 * kMiB, 1);
    // Eight runs of 8,192 bytes and an insertion of the same length put at most 73,728 random
    // bytes into the new file.
    const std::string fresh = Changed(old, 64 * 1024, 2);
    std::string error;
    ASSERT_EQ(MakePatchFile(old, fresh, dir / "patch", fresh.size(), error),
              PatchWriter::Outcome::Made)
        << error;
    const std::string patch = kt::ReadFile(dir / "patch");
    // The changed bytes are random and cannot be compressed; all else comes
    // from the old file.
    EXPECT_LT(patch.size(), 100 * 1024u);
    // The lower bound guards the test itself: a patch below it would mean that Changed altered
    // less than intended. The upper bound of 102,400 leaves room for the references to the old
    // file and the frame's own bytes.
    EXPECT_GT(patch.size(), 64 * 1024u);

    // Small pieces split the frame's header and its blocks between calls, so the applier has to
    // carry its state from one Feed to the next. Even the largest piece needs two calls, as the
    // patch is over 64 KiB.
    for (const size_t piece : {size_t(1) << 16, size_t(7), size_t(1)})
    {
        const Applied applied =
            Apply(old, patch, {fresh.size(), Sha256Of(fresh)}, dir / "new", piece);
        ASSERT_TRUE(applied.ok) << applied.error << " in pieces of " << piece;
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
        EXPECT_TRUE(applied.output == fresh) << "in pieces of " << piece;
        EXPECT_EQ(applied.written, fresh.size());
    }
}

TEST(FilePatch, EmptyFilesOnEitherSide)
{
    kt::TempDir dir;
    const std::string some = RandomBytes(100000, 3);
    const struct
    {
        std::string old, fresh;
    } cases[] = {{"", ""}, {"", some}, {some, ""}};
    for (const auto& item : cases)
    {
        std::string error;
        ASSERT_EQ(MakePatchFile(item.old, item.fresh, dir / "patch", UINT64_MAX, error),
                  PatchWriter::Outcome::Made)
            << error;
        const std::string patch = kt::ReadFile(dir / "patch");
        // A new file of no bytes still needs a frame that says so, because the applier treats a
        // patch of no bytes as an error.
        EXPECT_FALSE(patch.empty());
        const Applied applied =
            Apply(item.old, patch, {item.fresh.size(), Sha256Of(item.fresh)}, dir / "new");
        ASSERT_TRUE(applied.ok) << applied.error << " (" << item.old.size() << " to "
                                << item.fresh.size() << " bytes)";
        EXPECT_TRUE(applied.output == item.fresh);
    }
}

TEST(FilePatch, PatchAppliedToAnotherOldFileFailsItsSha256)
{
    kt::TempDir dir;
    const std::string old = RandomBytes(3 * kMiB, 4);
    const std::string fresh = Changed(old, 16 * 1024, 5);
    std::string error;
    ASSERT_EQ(MakePatchFile(old, fresh, dir / "patch", UINT64_MAX, error),
              PatchWriter::Outcome::Made);
    const std::string patch = kt::ReadFile(dir / "patch");
    const PatchTarget target{fresh.size(), Sha256Of(fresh)};

    // The right old file: the control.
    EXPECT_TRUE(Apply(old, patch, target, dir / "new").ok);
    // A locally changed old file of the same size decodes to other bytes.
    std::string modified = old;
    // XOR with a value other than zero is sure to change the byte, while the length stays the
    // same. The frame is still well formed, so nothing but the digest of the result can tell that
    // the old file was the wrong one.
    modified[old.size() / 2] ^= 0x55;
    const Applied applied = Apply(modified, patch, target, dir / "new");
    EXPECT_FALSE(applied.ok);
    EXPECT_NE(applied.error.find("SHA-256"), std::string::npos) << applied.error;
    // The digest is known only at the end, so wrong bytes may already be in the output by then.
    // The result of Finish decides whether the file may be used, not its presence or length.
    EXPECT_LE(applied.written, fresh.size());
}

TEST(FilePatch, TruncatedPatchFailsWithoutWritingPastTheSize)
{
    kt::TempDir dir;
    const std::string old = RandomBytes(2 * kMiB, 6);
    const std::string fresh = Changed(old, 200 * 1024, 7);
    std::string error;
    ASSERT_EQ(MakePatchFile(old, fresh, dir / "patch", UINT64_MAX, error),
              PatchWriter::Outcome::Made);
    const std::string patch = kt::ReadFile(dir / "patch");
    const PatchTarget target{fresh.size(), Sha256Of(fresh)};
    // One cut for each stage: nothing at all, inside the header, amid the blocks, and one byte
    // short of a whole patch. The last one shows that a nearly complete patch is not taken for a
    // complete one.
    const struct
    {
        size_t kept;
        const char* reason;
    } cases[] = {
        {0, "the patch is empty"},
        {3, "ends within its frame's header"},
        {patch.size() / 2, "ends before its frame does"},
        {patch.size() - 1, "ends before its frame does"},
    };
    for (const auto& item : cases)
    {
        const Applied applied = Apply(old, patch.substr(0, item.kept), target, dir / "new");
        EXPECT_FALSE(applied.ok) << item.kept;
        EXPECT_NE(applied.error.find(item.reason), std::string::npos)
            << item.kept << ": " << applied.error;
        EXPECT_LE(applied.output.size(), fresh.size());
    }
    // The uncut patch still applies, so the failures above come from the cuts.
    EXPECT_TRUE(Apply(old, patch, target, dir / "new").ok);
}

TEST(FilePatch, HostileFramesAreRefusedBeforeTheyWrite)
{
    kt::TempDir dir;
    // Twelve bytes long, a length that the expected messages and the skippable frame's size field
    // both rely on.
    const std::string content = "the new file";
    const PatchTarget target{content.size(), Sha256Of(content)};
    std::string skippable = "\x50\x2a\x4d\x18";  // a skippable frame of 12 bytes
    // The explicit length of 4 keeps the zero bytes, at the first of which a plain literal would
    // end.
    skippable += std::string("\x0c\x00\x00\x00", 4) + content;
    // Each row breaks one thing. The frames of 13 and 11 bytes are sound in themselves and
    // disagree only with the target. A second whole frame is refused like a stray byte, although
    // zstd allows frames to follow one another.
    const struct
    {
        std::string patch;
        const char* reason;  // null: applied
    } cases[] = {
        // A frame may ask for the whole 256 MiB: the decoder's buffer is the
        // smaller of the window and the stated size.
        {HandMadeFrame(28, content.size(), content), nullptr},
        {HandMadeFrame(29, content.size(), content), "asks for a window larger than"},
        {HandMadeFrame(31, content.size(), content), "asks for a window larger than"},
        {HandMadeFrame(20, content.size() + 1, content + "!"), "makes 13 bytes, but the file has 12"},
        {HandMadeFrame(20, content.size() - 1, content.substr(1)), "makes 11 bytes"},
        // Blocks that make more than the frame states (zstd refuses them
        // too; the applier never writes past the size in any case).
        {HandMadeFrame(20, content.size(), content + "!"), "does not decode"},
        {HandMadeFrame(20, content.size(), content) + "x", "bytes after its frame"},
        {HandMadeFrame(20, content.size(), content) + HandMadeFrame(20, 1, "x"),
         "bytes after its frame"},
        {skippable, "skippable frame"},
        {"not zstd at all", "not a zstd frame"},
    };
    for (const auto& item : cases)
    {
        // One byte at a time and all at once: a refusal must not depend on how the patch happens
        // to be split.
        for (const size_t piece : {size_t(1), size_t(1) << 16})
        {
            const Applied applied = Apply("", item.patch, target, dir / "new", piece);
            if (!item.reason)
            {
                EXPECT_TRUE(applied.ok) << applied.error;
                EXPECT_EQ(applied.output, content);
                continue;
            }
            EXPECT_FALSE(applied.ok) << item.reason;
            EXPECT_NE(applied.error.find(item.reason), std::string::npos)
                << item.reason << " / " << applied.error;
            // The bound is the target's size, not zero, since trailing bytes, for one, come after
            // a frame that was good.
            EXPECT_LE(applied.output.size(), content.size());
        }
    }
}

TEST(FilePatch, FrameWithoutStatedSizeIsRefused)
{
    kt::TempDir dir;
    // A single-segment frame would state its size; this one has a window
    // descriptor and no size field.
    std::string frame = "\x28\xb5\x2f\xfd";
    // Appended as a character, which adds a zero byte; a string literal of the same spelling would
    // add nothing.
    frame += '\x00';
    // Gives an exponent of 10 and so a window of 1 MiB, well within the limit, to keep the window
    // from being the reason for the refusal.
    frame += static_cast<char>(10 << 3);
    const std::string content = "abc";
    const uint32_t block = (3u << 3) | 1;
    for (int i = 0; i < 3; ++i)
        frame += static_cast<char>(block >> (8 * i));
    frame += content;
    // Size and digest match the content, so the missing size field is the one thing left to object
    // to.
    const Applied applied = Apply("", frame, {3, Sha256Of(content)}, dir / "new");
    EXPECT_FALSE(applied.ok);
    EXPECT_NE(applied.error.find("does not state the size"), std::string::npos) << applied.error;
    EXPECT_TRUE(applied.output.empty());
}

TEST(FilePatch, WriterStopsAtItsLimitWhenTheWholeFileIsSmaller)
{
    kt::TempDir dir;
    const std::string old = RandomBytes(kMiB, 8);
    const std::string unrelated = RandomBytes(kMiB, 9);
    std::string error;
    // Random data does not compress, and the unrelated old file offers nothing to copy, so the
    // patch cannot get below the file's own size. Larger is a result of its own, apart from
    // Failed: the whole file is then the better thing to ship.
    EXPECT_EQ(MakePatchFile(old, unrelated, dir / "patch", unrelated.size() - 1, error),
              PatchWriter::Outcome::Larger);
    EXPECT_LE(kt::ReadFile(dir / "patch").size(), unrelated.size() - 1);
    // The same limit holds a patch of a similar file.
    EXPECT_EQ(MakePatchFile(old, Changed(old, 1024, 10), dir / "patch", unrelated.size() - 1,
                            error),
              PatchWriter::Outcome::Made);
}

TEST(FilePatch, WriterRefusesFilesBeyondTheWindowAndAWrongSize)
{
    kt::TempDir dir;
    const int out = OpenFresh(dir / "patch");
    {
        // The limit itself is already too much: the new file must be smaller than
        // kMaxPatchWindowBytes, even with no old file beside it.
        PatchWriter writer(nullptr, 0, kMaxPatchWindowBytes, out, UINT64_MAX, 3);
        EXPECT_FALSE(writer.Feed("x", 1));
        EXPECT_EQ(writer.Finish(), PatchWriter::Outcome::Failed);
        EXPECT_NE(writer.Error().find("more than the 268435456 bytes"), std::string::npos);
    }
    {
        // A new file that ends early shows only at Finish, as Feed cannot know that no more will
        // come.
        PatchWriter writer(nullptr, 0, 4, out, UINT64_MAX, 3);
        EXPECT_TRUE(writer.Feed("abc", 3));
        EXPECT_EQ(writer.Finish(), PatchWriter::Outcome::Failed);
        EXPECT_NE(writer.Error().find("ended after 3 bytes"), std::string::npos)
            << writer.Error();
    }
    {
        // Too many bytes show at once, so here Feed refuses the piece and Finish confirms the
        // failure.
        PatchWriter writer(nullptr, 0, 2, out, UINT64_MAX, 3);
        EXPECT_FALSE(writer.Feed("abc", 3));
        EXPECT_EQ(writer.Finish(), PatchWriter::Outcome::Failed);
    }
    close(out);
}

TEST(FilePatch, ApplyPatchReadsTheDescriptorAndBaseIsBounded)
{
    kt::TempDir dir;
    const std::string old = RandomBytes(kMiB, 11);
    const std::string fresh = Changed(old, 4096, 12);
    kt::WriteFile(dir / "old", old);
    std::string error;
    ASSERT_EQ(MakePatchFile(old, fresh, dir / "patch", UINT64_MAX, error),
              PatchWriter::Outcome::Made);

    const int oldFile = open((dir / "old").c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<unsigned char> base;
    std::string digest;
    ASSERT_TRUE(ReadPatchBase(oldFile, base, digest, error)) << error;
    // The old file can be closed here because base holds its bytes from now on.
    close(oldFile);
    EXPECT_EQ(digest, Sha256Of(old));
    ASSERT_EQ(base.size(), old.size());

    const int patch = open((dir / "patch").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = OpenFresh(dir / "new");
    EXPECT_TRUE(ApplyPatch(base.data(), base.size(), patch, out, {fresh.size(), Sha256Of(fresh)},
                           error))
        << error;
    close(patch);
    close(out);
    EXPECT_TRUE(kt::ReadFile(dir / "new") == fresh);

    // A file past the window is never read into memory.
    const int large = OpenFresh(dir / "large");
    // Sets the length without writing, which leaves a sparse file: the test gets 256 MiB and one
    // byte without filling the disk.
    ASSERT_EQ(ftruncate(large, static_cast<off_t>(kMaxPatchWindowBytes + 1)), 0);
    EXPECT_FALSE(ReadPatchBase(large, base, digest, error));
    // Refused by its size before a byte is read.
    EXPECT_NE(error.find("it has 268435457 bytes, more than a patch applies to"),
              std::string::npos)
        << error;
    close(large);
}
