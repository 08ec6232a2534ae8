// Zip archives made at test time with POCO's zip writer, from a list of
// entry names and contents. Names are stored as given, so hostile ones ("..",
// absolute) can be written too. Header-only: only suites that link POCO Zip
// include it.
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

inline void WriteZip(const std::string& path, const ZipEntries& entries)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << ZipBytes(entries);
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

}  // namespace Korvane::Test
