// The failure table against docs/troubleshooting.md, the check that holds
// them together against small documents of its own, and the filling in of
// placeholders.
#include <gtest/gtest.h>

#include <set>

#include "DocumentedFailures.h"
#include "basictools/FailureTexts.h"
#include "support/TestSupport.h"

namespace Korvane::Test
{
namespace
{

using Texts = std::vector<std::string>;

Texts AllEntries()
{
    Texts entries;
    for (const FailureEntry& entry : kFailureTexts)
        entries.push_back(entry.text);
    return entries;
}

TEST(FailureTexts, TheTroubleshootingDocumentShowsEveryEntryAndListsNoOtherText)
{
    const std::string document = ReadFile(SourcePath("docs/troubleshooting.md"));
    // Its tables were found: it lists some forty texts.
    ASSERT_GE(ListedFailureTexts(document).size(), 30u);
    EXPECT_EQ(UndocumentedEntries(document, AllEntries()), Texts{});
    EXPECT_EQ(UnexplainedTexts(document, AllEntries()), Texts{});
}

const std::string kReasonTable = "| REASON | meaning |\n|---|---|\n";
const std::string kConnect = "cannot connect to URL: ERROR";
const std::string kGaveUp = "gave up: REASON (after N tries)";

TEST(FailureTexts, TheDocumentCheckFindsEveryDrift)
{
    struct Case
    {
        const char* name;
        std::string document;
        Texts entries;
        Texts undocumented;
        Texts unexplained;
    };
    const Case cases[] = {
        {"placeholders shown by name, as ..., as a number, or as a nested text",
         kReasonTable + "| `" + kConnect + "` | m |\n" +
             "| `gave up: cannot connect to URL: ... (after 5 tries)` | m |\n",
         {kConnect, kGaveUp},
         {},
         {}},
        {"an entry that the document does not show",
         kReasonTable + "| `" + kConnect + "` | m |\n",
         {kConnect, "the installation stopped: ERROR"},
         {"the installation stopped: ERROR"},
         {}},
        {"an entry reworded, its row left as it was",
         kReasonTable + "| `the installation stopped: ERROR` | m |\n",
         {"the installation ended: ERROR"},
         {"the installation ended: ERROR"},
         {"the installation stopped: ERROR"}},
        {"a row that no entry gives",
         kReasonTable + "| `" + kConnect + "` | m |\n| `the disk is full` | m |\n",
         {kConnect},
         {},
         {"the disk is full"}},
        {"a nested text that no entry gives",
         kReasonTable + "| `" + kConnect + "` | m |\n" +
             "| `gave up: cannot reach URL (after 5 tries)` | m |\n",
         {kConnect, kGaveUp},
         {},
         {"gave up: cannot reach URL (after 5 tries)"}},
        {"a placeholder shown under another name",
         kReasonTable + "| `" + kConnect + "`, `cannot connect to ADDRESS: ERROR` | m |\n",
         {kConnect},
         {},
         {"cannot connect to ADDRESS: ERROR"}},
        {"lines of code blocks and of \"line\" tables, without the program's name",
         "    updater: the disk is full\n\n| line | meaning |\n|---|---|\n| `updater: " + kConnect +
             "`, `updater: the network is down` | m |\n",
         {kConnect},
         {},
         {"the disk is full", "the network is down"}},
        {"other tables, other cells, prose and other code are not listed",
         "| macOS | on Linux |\n|---|---|\n| `hdiutil` | `x` |\n\n" + kReasonTable + "| `" +
             kConnect + "` | ERROR is `Timeout` |\n\n    journalctl -u x\n\nsay `anything`\n",
         {kConnect},
         {},
         {}},
        {"an entry shown in prose or a code block is documented",
         "into the log as `Failure told to the user: ...`.\n\n    [LOG] | gave up: x (after 5 "
         "tries)\n",
         {"Failure told to the user: REASON", kGaveUp},
         {},
         {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UndocumentedEntries(c.document, c.entries), c.undocumented);
        EXPECT_EQ(UnexplainedTexts(c.document, c.entries), c.unexplained);
    }
}

// FailureText fills in every word of a placeholder's name, so a word in
// capitals that is meant as it is ("check the SKU") must not share an
// entry with a placeholder of that name.
TEST(FailureTexts, NoEntryHoldsAWordInCapitalsTwice)
{
    for (const FailureEntry& entry : kFailureTexts)
    {
        std::set<std::string> seen;
        for (const FailurePiece& piece : FailurePieces(entry.text))
            EXPECT_TRUE(!piece.placeholder || seen.insert(piece.text).second)
                << piece.text << " twice in: " << entry.text;
    }
}

TEST(FailureTexts, PlaceholdersAreFilledInOncePerWord)
{
    const std::pair<std::string, std::string> cases[] = {
        {FailureText(Failure::CannotConnect, {{"URL", "http://h/"}, {"ERROR", "Timeout"}}),
         "cannot connect to http://h/: Timeout"},
        // A value is not searched for placeholders: a server's words may hold one.
        {FailureText(Failure::ReplyNotJson, {{"URL", "http://h/N"}, {"WHAT", "URL"}, {"N", "3"}}),
         "http://h/N: its reply is not JSON (URL at line 3)"},
        // Only whole words: KORVANE_LOG_LEVEL holds LEVEL and LOG, but is no placeholder of them.
        {FailureText(Failure::LogLevelUnknown, {{"X", "verbose"}, {"LEVEL", "-"}, {"LOG", "-"}}),
         "KORVANE_LOG_LEVEL=verbose is not a log level "
         "(debug, info, notice, warning, error, except, assert); logging at info"},
        // Words that no value names stay; names that the text lacks change nothing.
        {FailureText(Failure::NoDisplay, {{"SKU", "S"}}), FailureTemplate(Failure::NoDisplay)},
        {FailureText(Failure::ConnectionBrokeOff, {{"URL", "u"}, {"N", "7"}, {"M", "9"}}),
         "the connection to u broke off after 7 bytes of its answer"},
    };
    for (const auto& [filled, expected] : cases)
        EXPECT_EQ(filled, expected);
}

}  // namespace
}  // namespace Korvane::Test
