// Quoting for the shell: a real /bin/sh reads every quoted text back as
// exactly one word, and the splitter reads what the shell reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/PrivilegedCommands.h"
#include "platform/ShellWords.h"
#include "platform/SystemPaths.h"
#include "platform/ToolPaths.h"
#include "support/TestSupport.h"

using Korvane::Platform::QuoteShellWord;
using Korvane::Platform::ShellWord;
using Korvane::Platform::SplitShellWords;

namespace
{
const std::string kHostileTexts[] = {
    "plain",
    "",
    "two words",
    "it's",
    "''",
    "\"double\" quotes",
    "semi; colon && and || or | pipe",
    "$(touch /tmp/x) `id` $HOME ${PATH}",
    "back\\slash\\",
    "star * question ? [brackets] ~tilde #hash !bang",
    "line\nbreak\ttab",
    "/tmp/Korvane/Product Installer (1).dmg",
};
}  // namespace

TEST(ShellWords, RealShellReadsEveryQuotedTextAsOneLiteralWord)
{
    for (const auto& text : kHostileTexts)
    {
        SCOPED_TRACE(text);
        // The brackets show word boundaries: printf repeats its format for each argument, so "two
        // words" left unquoted would print "[two][words]" instead of "[two words]".
        const auto result = Korvane::Test::RunProcess(
            "/bin/sh", {"sh", "-c", "printf '[%s]' " + QuoteShellWord(text)}, {}, 10);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.out, "[" + text + "]");
    }
}

TEST(ShellWords, SplitReadsQuotedWordsBackExactly)
{
    for (const auto& text : kHostileTexts)
    {
        // The splitter refuses a newline even in quotes, so the one text holding it is left to the
        // real shell's test.
        if (text.find('\n') != std::string::npos)
            continue;
        SCOPED_TRACE(text);
        std::vector<ShellWord> words;
        ASSERT_TRUE(SplitShellWords("sh " + QuoteShellWord(text), words));
        // For the empty text this count holds only if quoting yields an explicit empty word;
        // otherwise "sh " would split into one word.
        ASSERT_EQ(words.size(), 2u);
        EXPECT_EQ(words[1].text, text);
    }
}

// A NUL byte ends the path that execve runs, after the whole text was
// checked; no control character is taken, quoted or not.
TEST(ShellWords, ControlCharactersAreRefusedEvenInQuotes)
{
    std::vector<ShellWord> words;
    EXPECT_FALSE(SplitShellWords(Korvane::Test::ReadFile(Korvane::Test::SourcePath(
                                     "tests/fuzz/corpus/command_policy/nul_in_quotes_helper")),
                                 words));
    for (const char control : {'\0', '\x01', '\n', '\r', '\x1b', '\x7f'})
    {
        // Built by length, so the NUL stays inside the string; a plain C string would end at it
        // and the command would lose its tail.
        const std::string inside(1, control);
        for (const std::string& command :
             {"'/a" + inside + "b'", "\"/a" + inside + "b\"", "/a" + inside + "b"})
        {
            EXPECT_FALSE(SplitShellWords(command, words)) << static_cast<int>(control);
            // A refusal must not hand back the words read before the bad character.
            EXPECT_TRUE(words.empty());
        }
    }
    // Tab is the one control character accepted here, as an ordinary character within quotes.
    EXPECT_TRUE(SplitShellWords("'/a\tb'", words));
}

TEST(ShellWords, SplitFollowsShellQuotingAndAssignments)
{
    // Adjacent quoted and bare pieces join into one word: a'b c'"d e"f gives "ab cd ef". Inside
    // double quotes a backslash is dropped before a quote, a backslash or a dollar sign, but kept
    // before x, as in the third case.
    const struct
    {
        const char* command;
        std::vector<std::string> words;
    } cases[] = {
        {"  a   b\tc ", {"a", "b", "c"}},
        {"a'b c'\"d e\"f", {"ab cd ef"}},
        {"\"a\\\"b\\\\c\\$d\\x\"", {"a\"b\\c$d\\x"}},
        {"a\\ b", {"a b"}},
        {"'' x", {"", "x"}},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.command);
        std::vector<ShellWord> words;
        ASSERT_TRUE(SplitShellWords(item.command, words));
        std::vector<std::string> texts;
        for (const auto& word : words)
            texts.push_back(word.text);
        EXPECT_EQ(texts, item.words);
    }

    std::vector<ShellWord> words;
    std::string name, value;
    // The shell takes a word as an assignment only when its name and equals sign are unquoted. The
    // last two words read as X=1 and Y=2 once split, so their text alone cannot tell them from
    // HOME=...; the splitter has to keep how they were quoted.
    ASSERT_TRUE(SplitShellWords("HOME='/home/a b' 'X=1' Y\\=2", words));
    EXPECT_TRUE(Korvane::Platform::IsShellAssignment(words[0], name, value));
    EXPECT_EQ(name, "HOME");
    EXPECT_EQ(value, "/home/a b");
    EXPECT_FALSE(Korvane::Platform::IsShellAssignment(words[1], name, value));
    EXPECT_FALSE(Korvane::Platform::IsShellAssignment(words[2], name, value));
}

// The helper runs the package installer with the user's HOME only when the
// updater has one; without it the command starts with the installer itself.
TEST(PrivilegedCommands, PackageCommandAssignsHomeOnlyWhenItIsSet)
{
    const char* current = std::getenv("HOME");
    // Copied before HOME is changed, because setenv and unsetenv may invalidate the pointer from
    // getenv. The optional keeps an unset HOME apart from an empty one.
    const std::optional<std::string> saved =
        current ? std::optional<std::string>(current) : std::nullopt;
    const std::vector<std::string> installer = {Korvane::Platform::InstallerPath(),
                                                "-verboseR",
                                                "-target",
                                                Korvane::Platform::InstallTarget(),
                                                "-pkg",
                                                "/tmp/My Product.pkg",
                                                "-release",
                                                "/tmp/My 'Product'.dmg.release"};
    // The command is built afresh on each call, so it follows the HOME of that moment. A failed
    // split is reported with EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that
    // returns a value.
    const auto words = []
    {
        std::vector<ShellWord> split;
        EXPECT_TRUE(SplitShellWords(Korvane::Platform::PackageInstallerCommand(
                                        "/tmp/My Product.pkg", "/tmp/My 'Product'.dmg.release"),
                                    split));
        std::vector<std::string> texts;
        for (const auto& word : split)
            texts.push_back(word.text);
        return texts;
    };

    ::setenv("HOME", "/home/o'neil b", 1);
    // The quote and the space in this value must both survive quoting, leaving the assignment as a
    // single word ahead of the installer's path.
    std::vector<std::string> withHome = {"HOME=/home/o'neil b"};
    withHome.insert(withHome.end(), installer.begin(), installer.end());
    EXPECT_EQ(words(), withHome);
    ::unsetenv("HOME");
    EXPECT_EQ(words(), installer);

    // HOME is already unset at this point, so there is something to restore only if it was set at
    // the start.
    if (saved)
        ::setenv("HOME", saved->c_str(), 1);
}
