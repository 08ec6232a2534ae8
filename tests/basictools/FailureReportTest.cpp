#include <gtest/gtest.h>

#include <sstream>

#include "basictools/FailureReport.h"
#include "support/CapturedLog.h"

namespace
{

std::string Printed(const std::string& programName = "updater")
{
    std::ostringstream out;
    Korvane::PrintReportedFailure(out, programName);
    return out.str();
}

// The cause comes first; what follows from it must not replace it, and the
// user reads it once.
TEST(FailureReport, TheFirstReasonIsPrintedOnceAsOneLine)
{
    Printed();
    EXPECT_EQ(Printed(), "");
    Korvane::ReportFailure("cannot connect to http://127.0.0.1:9/api: Connection refused");
    Korvane::ReportFailure("a consequence");
    EXPECT_EQ(Printed(), "updater: cannot connect to http://127.0.0.1:9/api: Connection refused\n");
    EXPECT_EQ(Printed(), "");

    // After it was written, the next failure (the relaunch) is written too.
    Korvane::ReportFailure("cannot start the product again");
    EXPECT_EQ(Printed(), "updater: cannot start the product again\n");
}

// The line begins with the name of the program that prints it, whichever it is.
TEST(FailureReport, TheLineBeginsWithTheProgramsName)
{
    Printed();
    Korvane::ReportFailure("the reason");
    EXPECT_EQ(Printed("korvane-tool"), "korvane-tool: the reason\n");
}

// A server's or a tool's words must not break the line or drive the terminal.
TEST(FailureReport, ControlCharactersAndLengthAreTamed)
{
    Printed();
    Korvane::ReportFailure("answered 500 \x1b[31mred\r\nnext\tline\x07");
    EXPECT_EQ(Printed(), "updater: answered 500 ?[31mred  next line?\n");

    const std::string accented = "\xC3\xA9";
    std::string longReason(999, 'x');
    longReason += accented + std::string(5000, 'y');
    const std::string line = Korvane::OneLine(longReason);
    EXPECT_EQ(line, std::string(999, 'x') + accented + "...");
}

// "Launch Installer" after a failed installation: its own outcome is told in
// place of the earlier one, and an outcome that completes the update leaves
// nothing to tell; the log says what was withdrawn.
TEST(FailureReport, ALaterOutcomeReplacesOrWithdrawsTheReason)
{
    Printed();
    Korvane::Test::CapturedLog log({"init"});
    Korvane::ReportFailure("installation failed: approval refused");
    Korvane::ReplaceReportedFailure("installation failed: Launch Installer opened nothing");
    EXPECT_EQ(Printed(), "updater: installation failed: Launch Installer opened nothing\n");

    Korvane::ReportFailure("installation failed: approval refused");
    Korvane::WithdrawReportedFailure();
    EXPECT_EQ(Printed(), "");
    EXPECT_TRUE(log.HasLine("init", "notice",
                            "Failure withdrawn, the update completed after all: "
                            "installation failed: approval refused"));
    // Nothing waits: withdrawing says nothing more.
    Korvane::WithdrawReportedFailure();
    EXPECT_EQ(log.Text().find("withdrawn", log.Text().find("withdrawn") + 1), std::string::npos);
}

TEST(FailureReport, TheReasonAlsoGoesToTheLog)
{
    Printed();
    Korvane::Test::CapturedLog log({"init"});
    Korvane::ReportFailure("the reason");
    EXPECT_TRUE(log.HasLine("init", "error", "Failure told to the user: the reason"));
    Printed();
}

}  // namespace
