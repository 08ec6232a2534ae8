// The updater's command line and the relaunch of the product after the
// message loop. Main thread only.
//
//   updater --product-sku SKU [--server URL] [--affinity AFFINITY] [-- RELAUNCH_ARG ...]
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Korvane::Updater
{

// The name the program's lines on standard error begin with: "updater".
extern const char* const kProgramName;

// Given to the relaunched product when the update did not complete.
extern const char* const kDisableAutoUpdate;

struct CommandLine
{
    std::string sku;
    std::string server;    // empty: the default resources server
    std::string affinity;  // empty: not sent
};

// Process-wide relaunch state shared by the entry point and the application.
struct RelaunchState
{
    bool requested = false;
    // Entry 0 is the program to start. Command-line arguments are stored
    // quoted; fromCommandLine counts them (they come first).
    std::vector<std::string> list;
    size_t fromCommandLine = 0;
    // Why the last parse failed, in words for the user; empty after a success.
    std::string usageError;
};
RelaunchState& GetRelaunchState();

// Wraps an argument in double quotes unless it already begins / ends with one.
std::string QuoteRelaunchArgument(const std::string& argument);

// Parses the arguments after the program name and appends the relaunch
// arguments to the relaunch state. Empty on a usage error (nothing printed).
std::optional<CommandLine> TryParseCommandLine(const std::vector<std::string>& arguments,
                                               RelaunchState& state);

// As TryParseCommandLine, but on a usage error prints the usage and example
// lines to standard output, the reason on standard error, and ends the
// process with status 1.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

void PrintUsage();

// Replaces the process with the product when a relaunch was requested and the
// list holds command-line arguments. Returns false when there was nothing to
// do; when the product cannot be executed the process says why on standard
// error and exits with status 1.
bool RelaunchProduct(const RelaunchState& state);

}  // namespace Korvane::Updater
