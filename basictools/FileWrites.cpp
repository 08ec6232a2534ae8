/*
 * Writes or copies whole contents through descriptors, carrying on after interrupted calls and
 * partial writes.
 */
#include "basictools/FileWrites.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace Korvane
{

bool WriteAll(int file, const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t written = write(file, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as failure, since repeating such a write might never end.
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool CopyAll(int from, int to)
{
    std::vector<char> buffer(1 << 16);
    for (;;)
    {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the end of the input and success, a negative result an error.
        if (got <= 0)
            return got == 0;
        if (!WriteAll(to, buffer.data(), static_cast<size_t>(got)))
            return false;
    }
}

}  // namespace Korvane
