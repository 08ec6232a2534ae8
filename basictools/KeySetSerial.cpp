/*
 * Reads the serial number of a key set from the text lines of a PEM file. Zero is the answer for a
 * missing file, a missing field or an unusable value.
 */
#include "basictools/KeySetSerial.h"

#include <fstream>

namespace Korvane
{

const char* const kKeySerialField = "Korvane-Key-Serial:";

uint64_t ParsePackageKeySerial(const std::string& digits)
{
    // Eighteen digits always fit in uint64_t, so stoull cannot throw; it would accept a sign or
    // leading spaces, so those are refused first.
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoull(digits);
}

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
        // Trailing spaces and the carriage return of a CRLF file are dropped: "Korvane-Key-Serial:
        // 42\r" gives start 20, end 21 and the digits "42".
        size_t end = line.find_last_not_of(" \r");
        return ParsePackageKeySerial(line.substr(start, end + 1 - start));
    }
    return 0;
}

}  // namespace Korvane
