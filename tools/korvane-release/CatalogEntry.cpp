/*
 * Reads one catalog entry into a property tree and keeps three outcomes apart: a filled tree, an
 * empty tree when the path does not exist, and an exception for everything else. The text passes
 * from an opened descriptor through a regular-file check and a whole read to the JSON parser. A
 * helper tells permalinks that name a file from web addresses.
 */
#include "korvane-release/CatalogEntry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "basictools/FileReplacement.h"
#include "basictools/JsonReader.h"

namespace Korvane::Release
{

using boost::property_tree::ptree;

ptree ReadCatalogEntry(const std::string& file)
{
    // AT_FDCWD makes openat resolve a relative path against the working directory, so both
    // overloads share one set of checks.
    return ReadCatalogEntry(AT_FDCWD, file, file);
}

ptree ReadCatalogEntry(int folder, const std::string& name, const std::string& shown)
{
    const std::string& file = shown;
    ptree entry;
    // O_NOFOLLOW refuses a link as the last part of name, and O_NONBLOCK keeps the open from
    // waiting on a FIFO that has no writer.
    const Descriptor opened(
        openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!opened.Valid() && (errno == ENOENT || errno == ENOTDIR))
        return entry;  // the catalog folder's own check names the folder
    struct stat status
    {
    };
    std::string text;
    if (!opened.Valid() || fstat(opened.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !ReadWhole(opened.Get(), text))
        throw std::runtime_error("cannot read the catalog entry " + file +
                                 (opened.Valid() || errno == ELOOP
                                      ? ": it is not a file (a link, a FIFO or a folder)"
                                      : ": " + std::string(std::strerror(errno))) +
                                 "; nothing was written");
    std::istringstream in(text);
    try
    {
        Korvane::ReadJson(in, entry, file);
    }
    catch (const boost::property_tree::json_parser_error& parseError)
    {
        throw std::runtime_error("the catalog entry " + file +
                                 " is not JSON: " + parseError.message() + " (line " +
                                 std::to_string(parseError.line()) + ")");
    }
    // An empty object parses to an empty tree and is refused here, so an empty result tells the
    // caller that the entry is absent.
    if (!entry.data().empty() || entry.empty())
        throw std::runtime_error("the catalog entry " + file + " is not a JSON object");
    return entry;
}

bool IsCatalogFile(const std::string& permalink)
{
    return !permalink.empty() && !boost::istarts_with(permalink, "http://") &&
           !boost::istarts_with(permalink, "https://");
}

}  // namespace Korvane::Release
