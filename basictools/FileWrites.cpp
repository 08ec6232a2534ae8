#include "basictools/FileWrites.h"

#include <unistd.h>

#include <cerrno>

namespace Korvane
{

bool WriteAll(int file, const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t written = write(file, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace Korvane
