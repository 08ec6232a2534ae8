#include "platform/PackageKeySerial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "basictools/CLog.h"
#include "basictools/MakeFolders.h"
#include "platform/PrivateFolder.h"
#include "platform/SystemPaths.h"

namespace Korvane::Platform
{


namespace
{
const char* const kRecordName = "package-keys.serial";

std::string RecordPath()
{
    return ReceiptsFolder() + "/" + kRecordName;
}

}  // namespace


uint64_t RecordedPackageKeySerial()
{
    // A record in a folder that somebody else may change says what they
    // chose (and a FIFO there would never answer): none is read, and none
    // can be written there either.
    if (!CheckFolderOfThisUser(ReceiptsFolder()).empty())
        return 0;
    std::ifstream in(RecordPath());
    std::string digits;
    std::getline(in, digits);
    return ParsePackageKeySerial(digits);
}

bool RecordPackageKeySerial(uint64_t serial)
{
    if (serial <= RecordedPackageKeySerial())
        return true;
    const std::string path = RecordPath();
    const std::string temporary = path + ".new";
    const std::string text = std::to_string(serial) + "\n";
    // A machine that only the Debian package set up has no
    // /usr/local/libexec yet.
    bool written = MakeFolders(ReceiptsFolder(), 0755);
    const std::string refusal = written ? CheckFolderOfThisUser(ReceiptsFolder()) : "";
    if (!refusal.empty())
    {
        CLog::GetInstance()->Log("install", CLog::Error,
                                 "Cannot record the package key serial: ", refusal);
        return false;
    }
    if (written)
    {
        unlink(temporary.c_str());
        const int file =
            open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        written = file >= 0 &&
                  write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  fsync(file) == 0;
        if (file >= 0)
            close(file);
        written = written && rename(temporary.c_str(), path.c_str()) == 0;
    }
    if (!written)
    {
        CLog::GetInstance()->Log("install", CLog::Error, "Cannot record the package key serial in ",
                                 path, ": ", std::strerror(errno));
        unlink(temporary.c_str());
    }
    return written;
}

}  // namespace Korvane::Platform
