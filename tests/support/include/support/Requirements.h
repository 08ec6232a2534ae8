// What some cases need of the machine beyond the build: root, an X display
// that opens, a program from scripts/install-deps. Without it such a case
// would fail for a reason that is not the code's, so it skips and says what
// is missing. GTEST_SKIP returns only from the function it is written in,
// hence macros, for the start of a test body or of a fixture's SetUp.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Korvane::Test
{

// Only root may act as another user, give files to one or make device files.
bool IsRoot();

// Empty when DISPLAY names an X display that this process can open, which it
// then holds open until it exits; otherwise why not.
std::string DisplayProblem();

// The first of these absolute paths that is not an executable file; empty
// when every one is.
std::string FirstMissingProgram(const std::vector<std::string>& programs);

}  // namespace Korvane::Test

// The "if {} else" shape keeps a caller's own "else" from pairing with it,
// and lets the caller add to the message with "<<".
#define KORVANE_REQUIRE_ROOT()     \
    if (::Korvane::Test::IsRoot()) \
    {                              \
    }                              \
    else                           \
        GTEST_SKIP() << "needs root: it acts as another user or gives files to one"

#define KORVANE_REQUIRE_DISPLAY()                                                    \
    if (const std::string korvaneDisplayProblem = ::Korvane::Test::DisplayProblem(); \
        korvaneDisplayProblem.empty())                                               \
    {                                                                                \
    }                                                                                \
    else                                                                             \
        GTEST_SKIP() << "needs an X display: " << korvaneDisplayProblem

// Absolute paths, as the case runs them.
#define KORVANE_REQUIRE_PROGRAMS(...)                            \
    if (const std::string korvaneMissingProgram =                \
            ::Korvane::Test::FirstMissingProgram({__VA_ARGS__}); \
        korvaneMissingProgram.empty())                           \
    {                                                            \
    }                                                            \
    else                                                         \
        GTEST_SKIP() << "needs " << korvaneMissingProgram << ", which is not installed"
