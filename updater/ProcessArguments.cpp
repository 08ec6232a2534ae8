/*
 * Keeps the process arguments for later readers; KeepProcessArguments must run first, or
 * ProcessArguments returns an empty list.
 */
#include "updater/ProcessArguments.h"

namespace Korvane::Updater
{

namespace
{

std::vector<std::string>& Storage()
{
    static std::vector<std::string> arguments;
    return arguments;
}

}  // namespace

void KeepProcessArguments(int argc, const char* const* argv)
{
    // Skips the program name; with argc 0 the range is empty.
    Storage().assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

const std::vector<std::string>& ProcessArguments()
{
    return Storage();
}

}  // namespace Korvane::Updater
