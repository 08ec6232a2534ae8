// Zip archives are extracted in-process by POCO's zip reader, which refuses
// entry names that would leave the destination but reports those refusals
// only through its error event, as it does entries that cannot be written;
// they are collected here so that a partial extraction is never taken for a
// complete one.
#include <Poco/Delegate.h>
#include <Poco/Path.h>
#include <Poco/Zip/Decompress.h>
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <fstream>
#include <utility>

#include "basictools/CLog.h"
#include "basictools/StringUtils.h"
#include "updatemanager/install/Installer.h"
#include "updatemanager/install/InstallerExecution.h"

namespace Korvane::UpdateManager
{

namespace
{
using ZipError = std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>;

class RefusedEntries
{
public:
    explicit RefusedEntries(const std::string& archive) : archive_(archive) {}

    void OnError(const void*, ZipError& error)
    {
        ++count_;
        CLog::GetInstance()->Log("install", CLog::Error, "Failed to extract ",
                                 Korvane::QuotedPath(error.first.getFileName()), " from ",
                                 Korvane::QuotedPath(archive_), ": ", error.second);
    }

    size_t Count() const { return count_; }

private:
    std::string archive_;
    size_t count_ = 0;
};

std::string DestinationOf(const Installer& installer, const std::string& archive)
{
    if (!installer.GetExtractFolder().empty())
        return installer.GetExtractFolder();
    const auto separator = archive.rfind('/');
    return separator == std::string::npos ? std::string() : archive.substr(0, separator);
}
}  // namespace

bool ExtractArchive(const Installer& installer, const std::string& archive)
{
    const std::string destination = DestinationOf(installer, archive);
    std::ifstream in(archive, std::ios::binary);
    if (!in)
        return false;
    RefusedEntries refused(archive);
    Poco::Zip::Decompress decompress(in, Poco::Path::forDirectory(destination), false, false);
    decompress.EError += Poco::delegate(&refused, &RefusedEntries::OnError);
    const Poco::Zip::ZipArchive extracted = decompress.decompressAllFiles();
    if (extracted.headerBegin() == extracted.headerEnd() && refused.Count() == 0)
    {
        // Not a zip archive at all (or an empty one): nothing was installed.
        CLog::GetInstance()->Log("install", CLog::Error, "No entry found in archive ",
                                 Korvane::QuotedPath(archive));
        return false;
    }
    return refused.Count() == 0;
}

}  // namespace Korvane::UpdateManager
