#include "basictools/FileMD5.h"

#include <fcntl.h>
#include <unistd.h>

#include <Poco/Crypto/DigestEngine.h>
#include <algorithm>
#include <cerrno>
#include <vector>

namespace Korvane
{

namespace
{
constexpr size_t kPieceBytes = 8192;
// Many pieces per system call: with one read per piece the kernel's share of
// hashing a large installer was a sixth of the whole.
constexpr size_t kPiecesPerRead = 16;

void DigestInPieces(Poco::Crypto::DigestEngine& engine, const char* data, size_t size)
{
    for (size_t at = 0; at < size; at += kPieceBytes)
        engine.update(data + at, std::min(kPieceBytes, size - at));
}
}  // namespace

bool FileMD5(const std::string& path, std::string& digest)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const bool ok = FileMD5(fd, digest);
    ::close(fd);
    return ok;
}

bool FileMD5(int fd, std::string& digest)
{
    // OpenSSL's MD5 through POCO Crypto: the assembly implementation.
    Poco::Crypto::DigestEngine engine("MD5");
    std::vector<char> buffer(kPieceBytes * kPiecesPerRead);
    for (off_t at = 0;;)
    {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n > 0)
        {
            DigestInPieces(engine, buffer.data(), static_cast<size_t>(n));
            at += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        break;
    }
    digest = Poco::DigestEngine::digestToHex(engine.digest());
    return true;
}

}  // namespace Korvane
