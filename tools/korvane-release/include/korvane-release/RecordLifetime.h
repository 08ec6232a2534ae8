// How long a signed release record holds, as the maker gives it with
// --expires-in: a whole number and one unit, "90m", "36h", "7d". A record is
// a statement about now, so its lifetime is bounded: one that held for years
// would let a server freeze its users on an old release for years. Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Korvane::Release
{

// The longest lifetime a record may be signed for.
inline constexpr int64_t kMaxRecordLifetimeSeconds = 366 * 24 * 3600;

// Seconds for "N" followed by one of s, m, h, d (lower case, no space, no
// sign, N from 1): "3600s", "90m", "36h", "7d". Throws std::invalid_argument
// saying what --expires-in takes for anything else, zero, or more than
// kMaxRecordLifetimeSeconds.
int64_t ParseRecordLifetime(const std::string& text);

}  // namespace Korvane::Release
