/*
 * Checks the command line in two ways: TryParseCommandLine is called directly for the values and
 * the relaunch list it yields, and built programs are run as child processes for their exit status
 * and output. The relaunch tests run a driver that ends as the outcome in its environment says;
 * the program it starts, mostly the argument recorder, leaves a file in the test's folder for the
 * test to read. The updater, the driver and the recorder must therefore be built before these
 * tests run.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "basictools/FailureTexts.h"
#include "support/TestSupport.h"
#include "updater/cli/CommandLine.h"

using namespace Korvane::Updater;
using Korvane::Failure;
using Korvane::FailureText;
using Korvane::Test::BuildPath;
using Korvane::Test::ReadFile;
using Korvane::Test::RunProcess;
using Korvane::Test::TempDir;

namespace
{
// Compared with the whole standard output, so a change to the program's usage text has to be made
// here too.
const std::string kUsage =
    "Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] "
    "[-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
    "Example: updater --product-sku myproduct --affinity staging -- "
    "\"/Application/Korvane/My Product.app\" myarg1 myarg2\n";

// A NUL ends each part instead of standing between two, so empty arguments survive and no empty
// part follows the last: "a\0\0b\0" gives "a", "" and "b". Text after the last NUL would be
// dropped.
std::vector<std::string> Split(const std::string& nulSeparated)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = nulSeparated.find('\0', start)) != std::string::npos; start = end + 1)
        parts.push_back(nulSeparated.substr(start, end - start));
    return parts;
}
}  // namespace

TEST(CommandLine, ParsesOptionsAndQuotesRelaunchArguments)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string sku, server, affinity;
        std::vector<std::string> relaunch;
    };
    // The last use of an option wins, even with an empty value, and an option takes the next word
    // whatever it looks like. Unknown words are skipped. Everything after the first "--" is a
    // relaunch argument, a second "--" included, and gets a quote only at an end that lacks one:
    // "open with just its leading quote gains the closing one, and an empty argument becomes a
    // pair of quotes.
    const Case cases[] = {
        {{"--product-sku", "A", "--product-sku", "B"}, "B", "", "", {}},
        {{"--product-sku", "--server"}, "--server", "", "", {}},
        {{"--product-sku", "A", "--", "--server", "X"}, "A", "", "", {"\"--server\"", "\"X\""}},
        {{"stray", "--server", "http://s", "--affinity", "beta", "--product-sku", "S", "--server",
          ""},
         "S",
         "",
         "beta",
         {}},
        {{"--product-sku=A", "--product-sku", "A", "-p", "x"}, "A", "", "", {}},
        {{"--product-sku", "A", "--", "\"/P/My App\"", "\"open", "", "b\"", "--"},
         "A",
         "",
         "",
         {"\"/P/My App\"", "\"open\"", "\"\"", "\"b\"", "\"--\""}},
        {{"--product-sku", "Produkt-\xC3\xA9", "--", "/\xC3\xA9t\xC3\xA9/p"},
         "Produkt-\xC3\xA9",
         "",
         "",
         {"\"/\xC3\xA9t\xC3\xA9/p\""}},
    };
    for (const auto& c : cases)
    {
        // A new state for each case, so that no relaunch argument of an earlier case can be
        // counted.
        RelaunchState state;
        const auto parsed = TryParseCommandLine(c.args, state);
        ASSERT_TRUE(parsed.has_value()) << c.args[0];
        EXPECT_EQ(parsed->sku, c.sku);
        EXPECT_EQ(parsed->server, c.server);
        EXPECT_EQ(parsed->affinity, c.affinity);
        EXPECT_EQ(state.list, c.relaunch);
        // Kept apart from the size of the list because an option may be appended to the list after
        // parsing, as the driver does for a failed update.
        EXPECT_EQ(state.fromCommandLine, c.relaunch.size());
    }
}

TEST(CommandLine, UsageErrorsPrintTheUsageAndExitWithOne)
{
    // The usage on standard output, and one line saying what was wrong on
    // standard error.
    const std::string noSku = "updater: " + FailureText(Failure::NoProductNamed) + "\n";
    const auto needsValue = [](const char* option) {
        return "updater: " + FailureText(Failure::OptionWithoutValue, {{"OPTION", option}}) + "\n";
    };
    // An option lacks its value only when it is the last word. An empty SKU is a value, but names
    // no product, and a --product-sku behind "--" belongs to the relaunch arguments.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, noSku},
        {{"--product-sku"}, needsValue("--product-sku")},
        {{"--product-sku", ""}, noSku},
        {{"--product-sku", "A", "--server"}, needsValue("--server")},
        {{"--product-sku", "A", "--affinity"}, needsValue("--affinity")},
        {{"--server", "http://x", "--", "--product-sku", "A"}, noSku},
        {{"--", "--help"}, noSku},
        {{"-h"}, noSku},
    };
    const std::string updater = BuildPath("updater/updater");
    for (const auto& [args, reason] : cases)
    {
        std::vector<std::string> argv{updater};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto result = RunProcess(updater, argv);
        EXPECT_EQ(result.exitStatus, 1) << args.size();
        EXPECT_EQ(result.out, kUsage);
        EXPECT_EQ(result.err, reason);
    }
}

// The conventions of a command-line program: asked for help or the version,
// it answers on standard output and ends with status 0, before anything else
// of the command line is looked at; an option's value or a relaunch argument
// that reads "--help" is not a request.
TEST(CommandLine, HelpAndVersionAnswerOnStandardOutputWithStatusZero)
{
    const std::string version = "updater " KORVANE_TEST_PROJECT_VERSION "\n";
    struct Case
    {
        std::vector<std::string> args;
        std::string out;
    };
    // The first request from the left decides, so --version before --help prints the version. In
    // the third case --help is met before the --server without a value, which would otherwise be a
    // usage error.
    const Case cases[] = {
        {{"--help"}, kUsage},
        {{"--version"}, version},
        {{"--product-sku", "A", "--help", "--server"}, kUsage},
        {{"--version", "--help"}, version},
        {{"--server", "http://x", "--help", "--", "ignored"}, kUsage},
    };
    const std::string updater = BuildPath("updater/updater");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.args[0] + " ... (" + std::to_string(c.args.size()) + ")");
        std::vector<std::string> argv{updater};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto result = RunProcess(updater, argv);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
    }
    RelaunchState state;
    const auto asValue = TryParseCommandLine({"--product-sku", "--help", "--", "--version"}, state);
    ASSERT_TRUE(asValue.has_value());
    EXPECT_EQ(asValue->request, CommandLine::Request::Update);
    EXPECT_EQ(asValue->sku, "--help");
}

// Runs the driver and reads back what the program it started has recorded. GoogleTest builds a new
// fixture for each test, so each begins with a folder of its own and no record in it.
class Relaunch : public ::testing::Test
{
protected:
    // A SKU is always passed, since parsing fails without one. With an empty relaunch list the
    // "--" is left out as well, and the log variable is set only when a log is named.
    Korvane::Test::ProcessResult Run(const std::string& outcome, std::vector<std::string> relaunch,
                                     const std::string& log = "")
    {
        std::vector<std::string> argv{driver_, "--product-sku", "S"};
        if (!relaunch.empty())
        {
            argv.push_back("--");
            argv.insert(argv.end(), relaunch.begin(), relaunch.end());
        }
        std::map<std::string, std::string> environment = {{"KORVANE_TEST_OUTCOME", outcome},
                                                          {"KORVANE_ARGV_FILE", record_}};
        if (!log.empty())
            environment["KORVANE_LOG"] = log;
        return RunProcess(driver_, argv, environment);
    }

    std::vector<std::string> Recorded() { return Split(ReadFile(record_)); }
    // The recorder creates this file when it runs, so its existence shows a relaunch. It is not
    // removed between runs of one test: a check that nothing was started must come before any run
    // that starts the recorder.
    bool WasRelaunched()
    {
        struct stat info;
        return ::stat(record_.c_str(), &info) == 0;
    }

    // Must stay above record_: members are initialized in the order of their declaration, and
    // record_ is built from this folder.
    TempDir dir_;
    const std::string driver_ = BuildPath("tests/cli/relaunch_driver");
    const std::string recorder_ = BuildPath("tests/cli/argv_recorder");
    const std::string record_ = dir_ / "argv";
};

TEST_F(Relaunch, CompletedUpdateStartsTheProductWithQuotedArguments)
{
    // The recorder sees its own path in quotes as argv[0], though the file that was executed has
    // none in its name. An argument that is already quoted is not quoted again.
    const auto result = Run("complete", {recorder_, "a", "two words", "\"kept\""});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"\"" + recorder_ + "\"", "\"a\"",
                                                    "\"two words\"", "\"kept\""}));
}

TEST_F(Relaunch, FailedUpdateAddsDisableAutoUpdate)
{
    const auto result = Run("failed", {recorder_, "a"});
    EXPECT_EQ(result.exitStatus, 0);
    // The added option arrives without quotes, unlike the arguments taken from the command line.
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"\"" + recorder_ + "\"", "\"a\"",
                                                    "--disable-auto-update"}));
}

TEST_F(Relaunch, NonAsciiPathIsExecutedWithItsExactBytes)
{
    // The literal is split because a hex escape takes in every hex digit that follows: the d of
    // "dukt" would otherwise become part of \xB6.
    const std::string linked = dir_ /
                               "pr\xC3\xB6"
                               "dukt \xE2\x9C\x93";
    ASSERT_EQ(::symlink(recorder_.c_str(), linked.c_str()), 0);
    const auto result = Run("complete", {linked, "\xC3\xA9"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"\"" + linked + "\"", "\"\xC3\xA9\""}));
}

TEST_F(Relaunch, NothingIsExecutedWithoutRequestOrArguments)
{
    // With the outcome "closed" the driver requests no relaunch, so the arguments alone start
    // nothing.
    EXPECT_EQ(Run("closed", {recorder_, "a"}).exitStatus, 0);
    EXPECT_FALSE(WasRelaunched());
    // Only the appended option, no argument of the command line: no relaunch.
    EXPECT_EQ(Run("failed", {}).exitStatus, 0);
    EXPECT_EQ(Run("complete", {}).exitStatus, 0);
    EXPECT_FALSE(WasRelaunched());
}

TEST_F(Relaunch, MissingOrUnexecutableTargetExitsWithOneAndSaysWhy)
{
    Korvane::Test::WriteFile(dir_ / "plain", "not a program");
    // A folder and a file without execute permission are both refused by the system with
    // "Permission denied", even for root.
    const std::pair<std::string, std::string> cases[] = {
        {dir_ / "absent", "No such file or directory"},
        {dir_.Path(), "Permission denied"},
        {dir_ / "plain", "Permission denied"},
    };
    for (const auto& [target, reason] : cases)
    {
        // The folder is tried after a failed update, when the list also holds the added option;
        // the message still names only the target, without the quotes.
        const auto result = Run(target == dir_.Path() ? "failed" : "complete", {target});
        EXPECT_EQ(result.exitStatus, 1) << target;
        EXPECT_EQ(result.err, "updater: " +
                                  FailureText(Failure::RelaunchImpossible,
                                              {{"PATH", target}, {"ERROR", reason}}) +
                                  "\n");
    }
}

// The product runs with the descriptors it would have had without the log.
TEST_F(Relaunch, TheLogIsNotHandedToTheRelaunchedProduct)
{
    // The script lists what its own shell has open: /proc/$$/fd holds one link for each
    // descriptor, and readlink prints where it leads.
    const std::string product = dir_ / "product.sh";
    Korvane::Test::WriteFile(product,
                             "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > " +
                                 (dir_ / "descriptors") + "\nexit 0\n");
    ASSERT_EQ(::chmod(product.c_str(), 0755), 0);
    const auto result = Run("complete", {product}, dir_ / "updater.log");
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // Shows that the log really was open in the driver; without it the last check could pass for
    // want of a log.
    EXPECT_NE(ReadFile(dir_ / "updater.log").find("#### Stdout redirected to file "),
              std::string::npos);
    const std::string descriptors = ReadFile(dir_ / "descriptors");
    // The shell keeps its script open while it reads it, so this name proves that the listing
    // worked before the absence of the log is taken as a result.
    EXPECT_NE(descriptors.find("product.sh"), std::string::npos) << descriptors;
    EXPECT_EQ(descriptors.find("updater.log"), std::string::npos) << descriptors;
}
