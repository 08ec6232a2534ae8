#include "platform/PackageKeySerial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "basictools/CLog.h"
#include "platform/SystemPaths.h"

namespace Korvane::Platform
{

const char* const kKeySerialField = "Korvane-Key-Serial:";

namespace
{
const char* const kRecordName = "package-keys.serial";

std::string RecordPath()
{
    return ReceiptsFolder() + "/" + kRecordName;
}

// Plain decimal digits of at most 18, as in a key set's serial line.
uint64_t ParseSerial(const std::string& digits)
{
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoull(digits);
}
}  // namespace

uint64_t ReadPackageKeySerial(const std::string& pemFile)
{
    std::ifstream in(pemFile);
    const std::string field = kKeySerialField;
    std::string line;
    // The serial comes before the keys; a key set is a few KiB at most.
    for (int lines = 0; lines < 1000 && std::getline(in, line); ++lines)
    {
        if (line.compare(0, 5, "-----") == 0)
            return 0;
        if (line.compare(0, field.size(), field) != 0)
            continue;
        size_t start = line.find_first_not_of(' ', field.size());
        if (start == std::string::npos)
            return 0;
        size_t end = line.find_last_not_of(" \r");
        return ParseSerial(line.substr(start, end + 1 - start));
    }
    return 0;
}

uint64_t RecordedPackageKeySerial()
{
    std::ifstream in(RecordPath());
    std::string digits;
    std::getline(in, digits);
    return ParseSerial(digits);
}

bool RecordPackageKeySerial(uint64_t serial)
{
    if (serial <= RecordedPackageKeySerial())
        return true;
    const std::string path = RecordPath();
    const std::string temporary = path + ".new";
    const std::string text = std::to_string(serial) + "\n";
    bool written = (mkdir(ReceiptsFolder().c_str(), 0755) == 0 || errno == EEXIST);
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
