// The updater's command line: whatever a product or a user passes. The input
// is split into arguments at NUL bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "updater/cli/CommandLine.h"

using namespace Korvane::Updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> arguments;
    std::string current;
    for (size_t i = 0; i < size; ++i)
    {
        if (data[i] == '\0')
        {
            arguments.push_back(current);
            current.clear();
        }
        else
        {
            current += static_cast<char>(data[i]);
        }
    }
    arguments.push_back(current);

    RelaunchState state;
    const auto parsed = TryParseCommandLine(arguments, state);
    // An update always names its product; only --help and --version need none.
    if (parsed && parsed->request == CommandLine::Request::Update && parsed->sku.empty())
        std::abort();
    if (state.fromCommandLine > state.list.size())
        std::abort();
    for (const auto& argument : arguments)
    {
        const std::string quoted = QuoteRelaunchArgument(argument);
        if (quoted.size() < argument.size())
            std::abort();
    }
    return 0;
}
