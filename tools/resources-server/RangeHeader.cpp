/*
 * Reads a Range header that holds a single byte range and fits it to the file's size, giving
 * inclusive ends; on false the ends stay untouched and the caller sends the whole file.
 */
#include "resources-server/RangeHeader.h"

#include <boost/lexical_cast.hpp>

namespace Korvane::Tools
{

namespace
{
// Digits only: the stream conversion would also take a sign, and read "-1"
// as the largest number.
bool ReadNumber(const std::string& text, uint64_t& number)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
           boost::conversion::try_lexical_convert(text, number);
}
}  // namespace

bool ParseRange(const std::string& header, uint64_t size, uint64_t& first, uint64_t& last)
{
    const std::string prefix = "bytes=";
    if (header.compare(0, prefix.size(), prefix) != 0 || header.find(',') != std::string::npos)
        return false;
    const std::string ranges = header.substr(prefix.size());
    const auto dash = ranges.find('-');
    if (dash == std::string::npos)
        return false;
    const std::string from = ranges.substr(0, dash);
    const std::string to = ranges.substr(dash + 1);
    uint64_t a = 0;
    uint64_t b = 0;
    if (from.empty())
    {
        if (!ReadNumber(to, b) || b == 0)
            return false;
        // A suffix asks for the last bytes: with size 1000, "-200" gives 800 to 999, and "-5000"
        // gives the whole file.
        first = size > b ? size - b : 0;
        last = size == 0 ? 0 : size - 1;
        return true;
    }
    if (!ReadNumber(from, a))
        return false;
    if (!to.empty() && (!ReadNumber(to, b) || b < a))
        return false;
    // The start may lie past the end of the file; the caller must compare it with size. The end is
    // cut to the last byte: with size 1000, "900-2000" gives 900 to 999.
    first = a;
    last = to.empty() || b >= size ? (size == 0 ? 0 : size - 1) : b;
    return true;
}

}  // namespace Korvane::Tools
