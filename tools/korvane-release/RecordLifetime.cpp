/*
 * Turns the text of --expires-in, such as "36h", into seconds, and refuses what is malformed, zero
 * or over the limit with an std::invalid_argument that quotes the text.
 */
#include "korvane-release/RecordLifetime.h"

#include <stdexcept>

namespace Korvane::Release
{

namespace
{
struct Unit
{
    char letter;
    int64_t seconds;
};
constexpr Unit kUnits[] = {{'d', 24 * 3600}, {'h', 3600}, {'m', 60}, {'s', 1}};

[[noreturn]] void Refuse(const std::string& text, const std::string& why)
{
    throw std::invalid_argument("--expires-in \"" + text + "\" " + why +
                                ": give a whole number and one unit, s, m, h or d (such as 90m, "
                                "36h or 7d), at most 366d");
}
}  // namespace

int64_t ParseRecordLifetime(const std::string& text)
{
    // The shortest valid text is one digit and one unit.
    if (text.size() < 2)
        Refuse(text, "is no lifetime");
    const std::string digits = text.substr(0, text.size() - 1);
    // With digits alone left, signs, spaces and fractions such as "-5m" or "1.5h" are refused, and
    // stoll below cannot stop halfway.
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        Refuse(text, "is no lifetime");
    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits)
        if (candidate.letter == text.back())
            unit = &candidate;
    if (!unit)
        Refuse(text, "has no unit");
    // More digits than any bound needs would overflow before they are
    // compared.
    if (digits.size() > 8)
        Refuse(text, "is longer than a record may hold");
    // Eight digits at most keep this within 64 bits: 99999999 days are about 8.6e12 seconds. "36h"
    // gives 36 * 3600 = 129600.
    const int64_t seconds = std::stoll(digits) * unit->seconds;
    if (seconds == 0)
        Refuse(text, "would sign a record that has already expired");
    if (seconds > kMaxRecordLifetimeSeconds)
        Refuse(text, "is longer than a record may hold");
    return seconds;
}

}  // namespace Korvane::Release
