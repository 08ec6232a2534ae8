// Zip archives made at test time with POCO's zip writer, from a list of
// entry names and contents. The writer refuses hostile names (".." or
// absolute), so those are written under a stand-in name of the same length
// and renamed in the bytes afterwards. Header-only: only suites that link
// POCO Zip include it.
#pragma once

#include <Poco/DateTime.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Korvane::Test
{

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

inline std::string ZipBytes(const ZipEntries& entries)
{
    std::ostringstream out(std::ios::binary);
    Poco::Zip::Compress compress(out, true);
    for (const auto& [name, content] : entries)
    {
        std::istringstream in(content);
        compress.addFile(in, Poco::DateTime(), Poco::Path(name, Poco::Path::PATH_UNIX),
                         Poco::Zip::ZipCommon::CM_STORE);
    }
    compress.close();
    return out.str();
}

// Renames every entry called from (in local and central headers alike);
// from and to must have the same length.
inline std::string RenameEntries(std::string bytes, const std::string& from, const std::string& to)
{
    if (from.size() != to.size())
        throw std::invalid_argument("entry names must keep their length");
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at))
        bytes.replace(at, from.size(), to);
    return bytes;
}

inline void WriteZipBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

inline void WriteZip(const std::string& path, const ZipEntries& entries)
{
    WriteZipBytes(path, ZipBytes(entries));
}

}  // namespace Korvane::Test
