/*
 * Turns the argument list into a CommandLine and, after the message loop, can replace the process
 * with the product. Parsing has two outputs: the options are returned, while everything after "--"
 * goes straight into the shared RelaunchState, which RelaunchProduct later reads.
 * TryParseCommandLine neither prints nor exits; ParseCommandLine does both.
 */
#include "updater/cli/CommandLine.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "basictools/FailureReport.h"
#include "basictools/FailureTexts.h"

namespace Korvane::Updater
{

const char* const kProgramName = "updater";
const char* const kDisableAutoUpdate = "--disable-auto-update";

RelaunchState& GetRelaunchState()
{
    static RelaunchState state;
    return state;
}

std::string QuoteRelaunchArgument(const std::string& argument)
{
    // front() and back() are undefined on an empty string, so this case must come first.
    if (argument.empty())
        return "\"\"";
    std::string quoted = argument;
    // Each end is checked on its own: my app gains both quotes, "my app gains only the closing
    // one.
    if (quoted.front() != '"')
        quoted.insert(quoted.begin(), '"');
    if (quoted.back() != '"')
        quoted += '"';
    return quoted;
}

std::optional<CommandLine> TryParseCommandLine(const std::vector<std::string>& arguments,
                                               RelaunchState& state)
{
    // How the next argument is to be read; an option that takes a value switches the state for
    // exactly one argument.
    enum class Expect
    {
        Option,
        Sku,
        Server,
        Affinity,
        Relaunch
    };
    CommandLine parsed;
    Expect expect = Expect::Option;
    for (const std::string& argument : arguments)
    {
        switch (expect)
        {
            case Expect::Option:
                // Once Help or Version is set, a later one matches no branch, so "--version
                // --help" gives Version. Unknown arguments also match nothing and are skipped.
                if (parsed.request == CommandLine::Request::Update && argument == "--help")
                    parsed.request = CommandLine::Request::Help;
                else if (parsed.request == CommandLine::Request::Update &&
                         argument == "--version")
                    parsed.request = CommandLine::Request::Version;
                else if (argument == "--product-sku")
                    expect = Expect::Sku;
                else if (argument == "--server")
                    expect = Expect::Server;
                else if (argument == "--affinity")
                    expect = Expect::Affinity;
                else if (argument == "--")
                    expect = Expect::Relaunch;
                break;
            case Expect::Sku:
                // A value is taken whatever it looks like: "--product-sku --help" sets the SKU to
                // "--help". When an option is repeated, the last value wins.
                parsed.sku = argument;
                expect = Expect::Option;
                break;
            case Expect::Server:
                parsed.server = argument;
                expect = Expect::Option;
                break;
            case Expect::Affinity:
                parsed.affinity = argument;
                expect = Expect::Option;
                break;
            case Expect::Relaunch:
                // This state is never left, so a later "--server" belongs to the product, not to
                // the updater.
                state.list.push_back(QuoteRelaunchArgument(argument));
                ++state.fromCommandLine;
                break;
        }
    }
    // Returns before the checks below, so "--help" needs no SKU.
    if (parsed.request != CommandLine::Request::Update)
        return parsed;
    // The arguments ran out while a value was still due. Ending in Relaunch is fine, even with
    // nothing after "--".
    if (expect == Expect::Sku || expect == Expect::Server || expect == Expect::Affinity)
    {
        const char* option = expect == Expect::Sku      ? "--product-sku"
                             : expect == Expect::Server ? "--server"
                                                        : "--affinity";
        state.usageError = FailureText(Failure::OptionWithoutValue, {{"OPTION", option}});
        return std::nullopt;
    }
    if (parsed.sku.empty())
    {
        state.usageError = FailureText(Failure::NoProductNamed);
        return std::nullopt;
    }
    return parsed;
}

void PrintUsage()
{
    std::fputs(
        "Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] "
        "[-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
        "Example: updater --product-sku myproduct --affinity staging -- "
        "\"/Application/Korvane/My Product.app\" myarg1 myarg2\n",
        stdout);
    std::fflush(stdout);
}

std::string VersionLine()
{
    return std::string(kProgramName) + " " + KORVANE_UPDATER_VERSION;
}

CommandLine ParseCommandLine(const std::vector<std::string>& arguments)
{
    RelaunchState& state = GetRelaunchState();
    auto parsed = TryParseCommandLine(arguments, state);
    if (!parsed)
    {
        PrintUsage();
        ReportFailure(state.usageError);
        PrintReportedFailure(std::cerr, kProgramName);
        std::exit(1);
    }
    if (parsed->request == CommandLine::Request::Help)
    {
        PrintUsage();
        std::exit(0);
    }
    if (parsed->request == CommandLine::Request::Version)
    {
        std::fputs((VersionLine() + "\n").c_str(), stdout);
        std::fflush(stdout);
        std::exit(0);
    }
    return *parsed;
}

bool RelaunchProduct(const RelaunchState& state)
{
    // Entry 0 must be a program from the command line, so entries added elsewhere start nothing by
    // themselves.
    if (!state.requested || state.fromCommandLine == 0 || state.list.empty())
        return false;

    // The pointers refer to the strings in state.list, which must stay unchanged until execv;
    // execv needs the closing null.
    std::vector<char*> argv;
    argv.reserve(state.list.size() + 1);
    for (const std::string& entry : state.list)
        argv.push_back(const_cast<char*>(entry.c_str()));
    argv.push_back(nullptr);

    // execv takes the path literally, so the quotes added in parsing come off a copy: "/opt/p" in
    // quotes runs /opt/p.
    std::string program = state.list.front();
    if (!program.empty() && program.front() == '"')
        program.erase(program.begin());
    if (!program.empty() && program.back() == '"')
        program.pop_back();

    // A successful execv discards unflushed stdio buffers.
    std::fflush(nullptr);
    ::execv(program.c_str(), argv.data());
    // Reached only when execv failed; errno is saved before another call can overwrite it.
    const int error = errno;
    ReportFailure(FailureText(Failure::RelaunchImpossible,
                              {{"PATH", program}, {"ERROR", std::strerror(error)}}));
    PrintReportedFailure(std::cerr, kProgramName);
    std::_Exit(1);
}

}  // namespace Korvane::Updater
