#include "basictools/FileMD5.h"

#include <fcntl.h>
#include <unistd.h>

#include <Poco/Crypto/DigestEngine.h>
#include <cerrno>

namespace Korvane
{

bool FileMD5(const std::string& path, std::string& digest)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // OpenSSL's MD5 through POCO Crypto: the assembly implementation.
    Poco::Crypto::DigestEngine engine("MD5");
    char block[8192];
    bool ok = true;
    for (;;)
    {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n > 0)
        {
            engine.update(block, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        ok = n == 0;
        break;
    }
    ::close(fd);
    if (ok)
        digest = Poco::DigestEngine::digestToHex(engine.digest());
    return ok;
}

}  // namespace Korvane
