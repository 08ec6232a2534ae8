// The updater's command line and the relaunch of the product after the
// message loop. Main thread only.
//
//   updater --product-sku SKU [--server URL] [--affinity AFFINITY] [-- RELAUNCH_ARG ...]
//   updater --help | --version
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
    // What the command line asks for: an update, or only the usage text or
    // the version (--help, --version before "--"; the first of them counts).
    enum class Request
    {
        Update,
        Help,
        Version
    };
    Request request = Request::Update;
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
// process with status 1. --help prints the usage and --version the version
// on standard output, and the process ends with status 0.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

void PrintUsage();

// "updater VERSION", the version the build was made with.
std::string VersionLine();

// Replaces the process with the product when a relaunch was requested and the
// list holds command-line arguments. Returns false when there was nothing to
// do; when the product cannot be executed the process says why on standard
// error and exits with status 1.
bool RelaunchProduct(const RelaunchState& state);

}  // namespace Korvane::Updater
