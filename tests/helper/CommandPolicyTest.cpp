// The helper's command policy: the two forms the updater sends come back as
// the exact argument vectors, whatever a path contains; everything else is
// refused.
#include <gtest/gtest.h>

#include "helper/CommandPolicy.h"
#include "platform/ShellWords.h"

using Korvane::Helper::ParsePermittedCommand;
using Korvane::Helper::PermittedCommand;
using Korvane::Platform::QuoteShellWord;

namespace
{
// The refused commands below lean on these values: with the installer at /srv/helper/installer and
// the target "/", a command naming /usr/sbin/installer or "-target /etc" differs from a permitted
// one in that value alone.
Korvane::Platform::HelperConfiguration Configuration()
{
    Korvane::Platform::HelperConfiguration configuration;
    // ParsePermittedCommand is passed no caller identity, so these tests cover the form of a
    // command and not who sends it.
    configuration.Permit({"/opt/korvane/bin/updater", 1000});
    configuration.installerPath = "/srv/helper/installer";
    configuration.installTarget = "/";
    return configuration;
}

// The first path is an ordinary one; the others hold quotes, spaces, substitutions, redirections
// and glob characters that a shell would act on if quoting failed. All are absolute, since a
// relative path is refused whatever it contains.
const char* const kHostilePaths[] = {
    "/Volumes/updatemanager/Product.pkg",
    "/tmp/Korvane/My Product \"Pro\"; rm -rf ~ $(touch x) `id` 'q'.pkg",
    "/tmp/a\\b&c|d>e<f*g?h[i]~j#k!l.pkg",
};
}  // namespace

TEST(CommandPolicy, InstallerCommandKeepsEveryPathOneArgument)
{
    for (const char* package : kHostilePaths)
    {
        for (bool withHome : {false, true})
        {
            SCOPED_TRACE(std::string(package) + (withHome ? " with HOME" : ""));
            const std::string home = "/home/o'neil $HOME";
            const std::string record = std::string(package) + ".release";
            // Only the value is quoted. With the assignment quoted as a whole, as in 'HOME=/x',
            // the command is among the refused ones below.
            std::string command = withHome ? "HOME=" + QuoteShellWord(home) + " " : "";
            // The order of the options is part of the form: the same words with -release before
            // -pkg are refused below.
            command += QuoteShellWord("/srv/helper/installer") + " -verboseR -target " +
                       QuoteShellWord("/") + " -pkg " + QuoteShellWord(package) + " -release " +
                       QuoteShellWord(record);
            PermittedCommand permitted;
            std::string reason;
            ASSERT_TRUE(ParsePermittedCommand(command, Configuration(), permitted, reason))
                << reason;
            // The quotes are gone and HOME is not among the arguments; it comes back separately in
            // permitted.home. A path split at a space would give more than these eight elements
            // and fail the comparison.
            const std::vector<std::string> expected = {"/srv/helper/installer",
                                                       "-verboseR",
                                                       "-target",
                                                       "/",
                                                       "-pkg",
                                                       package,
                                                       "-release",
                                                       record};
            EXPECT_EQ(permitted.arguments, expected);
            // The placeholder tells a missing HOME apart from one that is set but empty.
            EXPECT_EQ(permitted.home.value_or("<none>"), withHome ? home : "<none>");
        }
    }
}

TEST(CommandPolicy, UninstallerRunsThroughShellWithPathAsOperand)
{
    for (const char* path : kHostilePaths)
    {
        PermittedCommand permitted;
        std::string reason;
        ASSERT_TRUE(
            ParsePermittedCommand("sh " + QuoteShellWord(path), Configuration(), permitted, reason))
            << reason;
        // The word "sh" comes back as the absolute /bin/sh, so PATH plays no part in finding it,
        // and "--" ends the shell's options, so the path can only be the script to run.
        const std::vector<std::string> expected = {"/bin/sh", "--", path};
        EXPECT_EQ(permitted.arguments, expected);
        EXPECT_FALSE(permitted.home.has_value());
    }
}

TEST(CommandPolicy, RefusesEverythingElse)
{
    // Many entries change one thing in a permitted command, such as an added operator, a second
    // script, a relative path or a missing option, so each pins down one rule. Double quotes do
    // not stop $(...) from being substituted, hence the quoted variant.
    const char* const refused[] = {
        "",
        "sh /u/uninstall.sh; touch /tmp/x",
        "sh /u/uninstall.sh && touch /tmp/x",
        "sh /u/uninstall.sh | tee /tmp/x",
        "sh /u/uninstall.sh > /tmp/x",
        "sh $(touch /tmp/x)",
        "sh \"$(touch /tmp/x)\"",
        "sh `touch /tmp/x`",
        "sh /u/uninstall.sh\ntouch /tmp/x",
        "sh /u/un*.sh",
        "sh ~/uninstall.sh",
        "sh 'unterminated",
        "sh /u/uninstall.sh /u/second.sh",
        "sh -c 'touch /tmp/x'",
        "sh relative.sh",
        "bash /u/uninstall.sh",
        "/bin/touch /tmp/x",
        "PATH=/tmp sh /u/uninstall.sh",
        "HOME=/root sh /u/uninstall.sh",
        "/usr/sbin/installer -verboseR -target / -pkg /p.pkg -release /p.pkg.release",
        "/srv/helper/installer -verboseR -target /etc -pkg /p.pkg -release /p.pkg.release",
        "/srv/helper/installer -verboseR -target / -pkg p.pkg -release /p.pkg.release",
        "/srv/helper/installer -verboseR -target / -pkg /p.pkg -release p.pkg.release",
        "/srv/helper/installer -verboseR -target / -pkg /p.pkg -release ''",
        "/srv/helper/installer -verboseR -target / -pkg /p.pkg -release /p.pkg.release -dumplog",
        "/srv/helper/installer -verboseR -target / -pkg /p.pkg -dumplog /p.pkg.release",
        "/srv/helper/installer -verboseR -target / -release /p.pkg.release -pkg /p.pkg",
        "/srv/helper/installer -target / -pkg /p.pkg -release /p.pkg.release",
        "'HOME=/x' /srv/helper/installer -verboseR -target / -pkg /p.pkg -release /r.release",
        // Without its release record, root would have nothing to check the
        // package against.
        "/srv/helper/installer -verboseR -target / -pkg /p.pkg",
        "HOME=/home/a /srv/helper/installer -verboseR -target / -pkg /p.pkg",
        "/srv/helper/installer -verboseR -target / -pkg /p.pkg -release",
    };
    for (const char* command : refused)
    {
        SCOPED_TRACE(command);
        // Both are fresh for each command, so a reason left by an earlier refusal cannot satisfy
        // the check below.
        PermittedCommand permitted;
        std::string reason;
        EXPECT_FALSE(ParsePermittedCommand(command, Configuration(), permitted, reason));
        EXPECT_FALSE(reason.empty());
        // A refusal leaves no arguments behind, not even the words read before the offending one.
        EXPECT_TRUE(permitted.arguments.empty());
    }
}
