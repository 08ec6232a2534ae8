// Root applies a delta's patches to installed files: a patch is any bytes a
// damaged or hostile delta holds, fed in pieces of any size. The input is
// two bytes giving the old file's length, the old file, then the patch; the
// size the file must have is what the frame states (at most 1 MiB) or,
// without one, the input's length. Properties: the applier never writes more
// than that size, never holds the decoder past the bounded window (the
// sanitizers' memory limit would stop the run), agrees with what it wrote,
// and succeeds only with the file the digest names.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "packages/FilePatch.h"
#include "packages/Sha256.h"

using namespace Korvane::Packages;

namespace
{
void Require(bool property)
{
    if (!property)
        std::abort();
}

int Output()
{
    static const int file = memfd_create("patched", MFD_CLOEXEC);
    Require(file >= 0);
    Require(ftruncate(file, 0) == 0 && lseek(file, 0, SEEK_SET) == 0);
    return file;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const size_t oldSize = std::min<size_t>(size - 2, data[0] | (size_t(data[1]) << 8));
    const uint8_t* old = data + 2;
    const uint8_t* patch = old + oldSize;
    const size_t patchSize = size - 2 - oldSize;
    const unsigned long long stated = ZSTD_getFrameContentSize(patch, patchSize);
    const uint64_t target =
        stated <= (1u << 20) ? stated : static_cast<uint64_t>(size);
    // The digest of the patch's own bytes: a frame that makes them passes.
    Sha256 digest;
    digest.Add(patch, patchSize);
    const std::string sha256 = digest.HexDigest();

    const int out = Output();
    PatchApplier applier(old, oldSize, out, {target, sha256});
    const size_t piece = 1 + (data[0] % 64);
    bool fed = true;
    for (size_t at = 0; fed && at < patchSize; at += piece)
        fed = applier.Feed(patch + at, std::min(piece, patchSize - at));
    const bool applied = fed && applier.Finish();
    struct stat status
    {
    };
    Require(fstat(out, &status) == 0);
    Require(static_cast<uint64_t>(status.st_size) == applier.Written());
    Require(applier.Written() <= target);
    Require(applied == applier.Error().empty());
    if (applied)
        Require(applier.Written() == target);
    return 0;
}
