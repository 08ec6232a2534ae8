// The range and content headers, as a hostile server sends them to the
// transfer engine and a hostile client sends them to the resources server:
// the input is a raw response head, read by POCO's header reader, and every
// field value is tried on every header reader (so that a seed's Range field
// reaches the server's reader too). Properties: a total or a range is read
// only from digits and never beyond what fits, a range lies inside the file,
// an extension is a "." and a name without a path.
#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>

#include "network/HttpHeaders.h"
#include "resources-server/RangeHeader.h"

using namespace Korvane;
using UpdateManager::RangeTotal;

namespace
{
constexpr int64_t kOffsets[] = {0, 1, std::numeric_limits<int64_t>::max()};
constexpr uint64_t kSizes[] = {0, 1, 1000, std::numeric_limits<uint64_t>::max()};

void Require(bool property)
{
    if (!property)
        std::abort();
}

bool IsDigits(const std::string& text)
{
    return text.find_first_not_of("0123456789") == std::string::npos;
}

// Decimal digits whose number fits a signed 64-bit value.
bool FitsSigned64(const std::string& digits)
{
    const auto significant = digits.find_first_not_of('0');
    if (significant == std::string::npos)
        return !digits.empty();
    const std::string number = digits.substr(significant);
    return number.size() < 19 || (number.size() == 19 && number <= "9223372036854775807");
}

std::string WithoutLeadingZeros(const std::string& digits)
{
    const auto significant = digits.find_first_not_of('0');
    return significant == std::string::npos ? "0" : digits.substr(significant);
}

void CheckContentRangeTotal(const std::string& value)
{
    int64_t total = -1;
    const RangeTotal read = UpdateManager::ContentRangeTotal(value, total);
    const auto slash = value.rfind('/');
    Require((read == RangeTotal::Absent) == (slash == std::string::npos));
    if (slash == std::string::npos)
        return;
    const std::string tail = value.substr(slash + 1);
    const std::string digits = tail.substr(0, tail.find_first_not_of("0123456789"));
    Require((read == RangeTotal::Read) == FitsSigned64(digits));
    if (read == RangeTotal::Read)
        Require(total >= 0 && std::to_string(total) == WithoutLeadingZeros(digits));
}

// A "." and a name: no further ".", and no folder of a path (a URL's path
// has "/" between its folders, a file name sent by a server may have "\\").
bool IsExtension(const std::string& extension, const char* separators)
{
    return extension.empty() ||
           (extension[0] == '.' && extension.find('.', 1) == std::string::npos &&
            extension.find_first_of(separators) == std::string::npos);
}

void CheckExtensions(const std::string& value)
{
    const std::string fromPath = UpdateManager::PathExtension(value);
    Require(IsExtension(fromPath, "/"));
    Require(value.find(fromPath) != std::string::npos);
    const std::string fromDisposition = UpdateManager::DispositionExtension(value);
    Require(IsExtension(fromDisposition, "/\\ ;"));
}

void CheckRange(const std::string& value)
{
    for (const uint64_t size : kSizes)
    {
        uint64_t first = 0;
        uint64_t last = 0;
        if (!Tools::ParseRange(value, size, first, last))
            continue;
        const std::string bounds = value.substr(6);
        const auto dash = bounds.find('-');
        Require(value.compare(0, 6, "bytes=") == 0 && dash != std::string::npos &&
                IsDigits(bounds.substr(0, dash)) && IsDigits(bounds.substr(dash + 1)) &&
                bounds.size() > 1);
        // A first byte beyond the file is answered with 416 by the caller.
        if (first < size)
            Require(first <= last && last < size);
    }
}

void CheckLength(const Poco::Net::HTTPResponse& response)
{
    int64_t length = -1;
    try
    {
        if (response.hasContentLength())
            length = response.getContentLength64();
    }
    catch (const Poco::Exception&)
    {
        return;  // the engine's handler reports an unreadable number
    }
    for (const int64_t offset : kOffsets)
    {
        if (!UpdateManager::IsUsableLength(length, offset))
            continue;
        Require(length >= -1 &&
                static_cast<__int128>(length) + offset <= std::numeric_limits<int64_t>::max());
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    Poco::Net::HTTPResponse response;
    try
    {
        response.read(in);
    }
    catch (const Poco::Exception&)
    {
        return 0;
    }
    CheckLength(response);
    for (const auto& [name, value] : response)
    {
        CheckContentRangeTotal(value);
        CheckExtensions(value);
        CheckRange(value);
    }
    return 0;
}
