/*
 * Hands out paths in one temporary folder, which the first call of either function creates and
 * static destruction deletes.
 */
#include "FuzzInput.h"

#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace Korvane::Fuzz
{

namespace
{
struct ScratchFolderOwner
{
    std::string path;
    ScratchFolderOwner()
    {
        // mkdtemp replaces the X's in place, so this must be a writable array.
        char pattern[] = "/tmp/korvane-fuzz-XXXXXX";
        if (!mkdtemp(pattern))
        {
            std::perror("mkdtemp");
            std::abort();
        }
        path = pattern;
    }
    // Runs at normal exit; std::abort skips it and leaves the folder behind.
    ~ScratchFolderOwner()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path, ignored);
    }
};

ScratchFolderOwner& Owner()
{
    static ScratchFolderOwner owner;
    return owner;
}
}  // namespace

const std::string& ScratchFolder()
{
    return Owner().path;
}

const std::string& WriteScratchFile(const uint8_t* data, size_t size)
{
    static const std::string path = ScratchFolder() + "/input";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes the buffer, so a late write error still shows in the check below.
    out.close();
    if (!out)
        std::abort();
    return path;
}

}  // namespace Korvane::Fuzz
