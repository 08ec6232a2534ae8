/*
 * Checks the logger from its configuration file to the lines it writes, and the timers that log
 * through it. The fixture's tests write a log.conf into a temporary folder, load it into the one
 * shared CLog object and compare what reaches std::cout, a log file or a sink. Levels and output
 * belong to that shared object, so it is destroyed after every fixture test. Tests that read a log
 * file or the sink's lines destroy it earlier, before they look at the result.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "basictools/CLog.h"
#include "basictools/CTiming.h"
#include "support/TestSupport.h"

using Korvane::Test::ReadFile;
using Korvane::Test::TempDir;
using Korvane::Test::WriteFile;

namespace
{
// Captures what the process writes to std::cout while it lives.
class CoutCapture
{
public:
    CoutCapture() : saved_(std::cout.rdbuf(captured_.rdbuf())) {}
    // Puts the old buffer back; otherwise std::cout would go on writing into a stream that no
    // longer exists.
    ~CoutCapture() { std::cout.rdbuf(saved_); }
    std::string Text() const { return captured_.str(); }

private:
    // Has to be declared before saved_: members are initialised in this order, and the initialiser
    // of saved_ already uses this stream's buffer.
    std::ostringstream captured_;
    std::streambuf* saved_;
};

class LogTest : public ::testing::Test
{
protected:
    // Runs before dir_ is destroyed, so the logger is gone before the folder that holds its files.
    void TearDown() override { CLog::DestroyInstance(); }

    // Loads the configuration text; returns what the loading printed.
    std::string Configure(const std::string& text, bool verbose = false)
    {
        WriteFile(dir_ / "log.conf", text);
        CoutCapture capture;
        CLog::GetInstance()->Configure(dir_ / "log.conf", "", verbose, true);
        return capture.Text();
    }

    // For configurations that open a log file: standard output then belongs
    // to the logger, so nothing may capture it around the call.
    void ConfigureWithFile(const std::string& text)
    {
        WriteFile(dir_ / "log.conf", text);
        CLog::GetInstance()->Configure(dir_ / "log.conf", "", false, true);
    }

    // An unknown category is recorded as a failure here, and the test goes on with the level it
    // has.
    int32_t LevelOf(const std::string& category)
    {
        int32_t level = -1;
        EXPECT_TRUE(CLog::GetInstance()->CategoryLevel(category, level)) << category;
        return level;
    }

    TempDir dir_;
};
}  // namespace

TEST_F(LogTest, WithoutConfigurationNothingIsEnabled)
{
    EXPECT_FALSE(CLog::GetInstance()->IsEnabled("update_manager", CLog::Assert));
    CoutCapture capture;
    CLog::GetInstance()->Log("update_manager", CLog::Assert, "never ", 1);
    EXPECT_EQ(capture.Text(), "");
}

TEST_F(LogTest, ConsoleLinesHaveTheirFormatAndColours)
{
    Configure("LogInRelease 1\n");
    CoutCapture capture;
    CLog::GetInstance()->Log("web", CLog::Warning, "value ", 42, " done");
    CLog::GetInstance()->Log("web", CLog::Error, "bad");
    CLog::GetInstance()->Log("web", CLog::Info, "hidden");
    const std::string text = capture.Text();

    // The colour is set before the line and reset after its line feed: 1;33 for a warning, 1;31
    // for an error. The whole text has to match, which also proves that the info line was left
    // out.
    const std::regex expected(
        "\x1b\\[1;33m\\[LOG\\] [0-9]+ * \\| 0x[0-9a-f]+ * \\| web             \\| warning \\| "
        "value 42 done\n\x1b\\[0m"
        "\x1b\\[1;31m\\[LOG\\] [0-9]+ * \\| 0x[0-9a-f]+ * \\| web             \\| error  \\| bad\n"
        "\x1b\\[0m");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    // No configuration line names this category, so it has the level Warning; that is why the info
    // line above stayed hidden.
    EXPECT_EQ(LevelOf("web"), CLog::Warning);
}

TEST_F(LogTest, TimeColumnIsPaddedToSixAndThreadPrintedWhole)
{
    Configure("LogInRelease 1\nshort debug\n");
    CoutCapture capture;
    CLog::GetInstance()->Log("short", CLog::Info, "m");
    const std::string text = capture.Text();
    // "[LOG] " + six-wide milliseconds + " | " + the whole thread pointer + " | ".
    const std::regex expected(
        "\\[LOG\\] ([0-9 ]{6}) \\| (0x[0-9a-f]{5,}) \\| short           \\| info   \\| "
        "m\n\x1b\\[0m");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, expected)) << text;
    // The padding stands to the right of the number, so the first of the six characters is a
    // digit.
    EXPECT_NE(match[1].str()[0], ' ');
}

TEST_F(LogTest, ConfigurationLinesSetCategoryLevels)
{
    // Mixes the accepted forms (both comment marks, a blank line, a tab as separator, a carriage
    // return at the end) with lines that are reported or passed over. The order matters, because a
    // line acts only on what comes after it.
    const std::string printed = Configure(
        "// comment\n"
        "# comment\n"
        "   \t \n"
        "update_manager info\r\n"
        "update_manager error\n"
        "web verbose\n"
        "install\tnotice\n"
        "PERF_X 1 2\n"
        "PERF_Y 3\n"
        "A B C\n"
        "DebugAllFlag 1\n"
        "download error\n"
        "LogInRelease 1\n");
    // The first line for a category stands; the later "update_manager error" does not replace it.
    EXPECT_EQ(LevelOf("update_manager"), CLog::Info);
    // An unknown level word is reported, and the category is still created, at Error.
    EXPECT_EQ(LevelOf("web"), CLog::Error);
    EXPECT_EQ(LevelOf("install"), CLog::Notice);
    // DebugAllFlag came before this line, so the category is at Debug although its line says
    // error.
    EXPECT_EQ(LevelOf("download"), CLog::Debug);
    int32_t unused = 0;
    // Lines that start with PERF_ create no category and, as the printed text shows, draw no
    // warning either.
    EXPECT_FALSE(CLog::GetInstance()->CategoryLevel("PERF_X", unused));
    EXPECT_FALSE(CLog::GetInstance()->CategoryLevel("PERF_Y", unused));
    EXPECT_EQ(printed,
              "Log level verbose not existing.\n"
              "## WARNING : this line is ignored as not well-formed A B C\n"
              "## DebugAllFlag : 1\n"
              "## LogInRelease : 1\n");
}

TEST_F(LogTest, DebugAllFlagOnlyAffectsTheLinesAfterIt)
{
    Configure("web error\nDebugAllFlag 1\nweb2 error\n");
    EXPECT_EQ(LevelOf("web"), CLog::Error);
    EXPECT_EQ(LevelOf("web2"), CLog::Debug);
}

TEST_F(LogTest, ALineTooLongEndsTheReading)
{
    // The long line is not just skipped: reading stops there, so "second" stays unknown while
    // "first" keeps its level.
    Configure("first info\n" + std::string(300, 'x') + " debug\nsecond info\n");
    EXPECT_EQ(LevelOf("first"), CLog::Info);
    int32_t unused = 0;
    EXPECT_FALSE(CLog::GetInstance()->CategoryLevel("second", unused));

    // With " debug" these lines are 255 and 256 characters long.
    const std::string longest(249, 'a');
    const std::string tooLong(250, 'b');
    // Both sides of the limit are met in one reading: the line of 255 characters is taken, the one
    // of 256 ends the reading.
    Configure("first info\n" + longest + " debug\n" + tooLong + " debug\nsecond info\n");
    EXPECT_EQ(LevelOf(longest), CLog::Debug);
    EXPECT_FALSE(CLog::GetInstance()->CategoryLevel(tooLong, unused));
    EXPECT_FALSE(CLog::GetInstance()->CategoryLevel("second", unused));
}

TEST_F(LogTest, VerboseTraceListsEveryStep)
{
    const std::string printed = Configure("web info\n", true);
    const std::string path = dir_ / "log.conf";
    EXPECT_EQ(printed, "## Config File : " + path +
                           "\n"
                           "###################### \n"
                           "## Log Conf parsing ## \n"
                           "###################### \n"
                           "## Category : web          level : info\n"
                           "###################### \n"
                           "## Final Output File : \n"
                           "#### Output file not open ()\n");
}

TEST_F(LogTest, MissingOrEmptyConfigurationIsReported)
{
    CoutCapture capture;
    // Each call fails in its own way, a path that does not exist and an empty path, and the two
    // messages must come in this order.
    CLog::GetInstance()->Configure(dir_ / "absent.conf", "", false, true);
    CLog::GetInstance()->Configure("", "", false, true);
    EXPECT_EQ(capture.Text(),
              "Conf file " + (dir_ / "absent.conf") + " not found.\n#### Log conf file empty.\n");
    EXPECT_FALSE(CLog::GetInstance()->IsEnabled("web", CLog::Assert));
}

TEST_F(LogTest, OutputFileWithoutFolderGoesToTheDesktopAndTakesStandardOutput)
{
    TempDir home;
    Korvane::Test::WriteFile(home / ".keep", "");
    // HOME points at the temporary folder, which needs a Desktop of its own for the log file to be
    // created in.
    ASSERT_EQ(::mkdir((home / "Desktop").c_str(), 0700), 0);
    ::setenv("HOME", home.Path().c_str(), 1);

    ConfigureWithFile("OutputFile updater.log\nExtendedFilename 0\ninstall info\n");
    // The double slash is expected: the desktop folder ends in a slash and another is put before
    // the file name. ExtendedFilename 0 keeps the time stamp away, so that the name can be known
    // beforehand.
    const std::string expectedPath = home.Path() + "/Desktop//updater.log";
    EXPECT_EQ(CLog::GetInstance()->OutputFile(), expectedPath);
    ASSERT_TRUE(CLog::GetInstance()->FileActive());

    CLog::GetInstance()->Log("install", CLog::Info, "into the file");
    std::cout << "plain output\n";
    // The logger is ended before the file is read, so that the checks see the finished file.
    CLog::DestroyInstance();

    const std::string content = ReadFile(expectedPath);
    EXPECT_EQ(content.rfind("#### Stdout redirected to file " + expectedPath + "\n", 0), 0u)
        << content;
    // Time and thread differ from run to run, so the search begins at the category column.
    EXPECT_NE(content.find("| install         | info   | into the file\n"), std::string::npos);
    EXPECT_NE(content.find("plain output\n"), std::string::npos);
    // Colours are for the console only.
    EXPECT_EQ(content.find('\x1b'), std::string::npos);
}

TEST_F(LogTest, ExtendedFilenameAppendsTheTimeStamp)
{
    TempDir out;
    // There is no ExtendedFilename line here, so the time stamp is what a log file gets by
    // default.
    ConfigureWithFile("OutputFile " + (out / "u.log") + "\n");
    const std::string name = CLog::GetInstance()->OutputFile();
    const std::regex stamped(
        out / "u\\.log_[0-9]{4}_[A-Z][a-z]{2}_[_ 0-9][0-9]_[0-9]{2}-[0-9]{2}-[0-9]{2}");
    EXPECT_TRUE(std::regex_match(name, stamped)) << name;
    EXPECT_TRUE(CLog::GetInstance()->FileActive());
}

// Outside text (a server's body, a package's version) cannot end the line it
// is logged in and forge the next one, in a file or in the helper's system log.
TEST_F(LogTest, EveryCallIsOneLineWhateverItsTextHolds)
{
    const std::string file = dir_ / "out.log";
    ConfigureWithFile("OutputFile " + file + "\nExtendedFilename 0\nweb info\n");
    const std::string forged = "[LOG] 1      | 0x1   | install         | info   | Installed";
    CLog::GetInstance()->Log("web", CLog::Info, "Received:\n", forged, "\r\n");
    // The sink below holds a reference to this vector, so the vector must outlive the logger,
    // which is destroyed before the end of the test.
    std::vector<std::string> sunk;
    // Set after the first message, so only the second one can reach it. The sink's line carries
    // category, level and text, without the time and thread columns.
    CLog::GetInstance()->SetSink([&](int32_t, const std::string& line) { sunk.push_back(line); },
                                 CLog::Info);
    CLog::GetInstance()->Log("install", CLog::Error, "version 1.2.3.4.\n", forged);
    CLog::DestroyInstance();

    const std::string log = ReadFile(file);
    // Line feeds inside the text appear as a backslash and a letter; the real one at the end is
    // the logger's own.
    EXPECT_NE(log.find("| web             | info   | Received:\\n" + forged + "\\r\\n\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
    EXPECT_EQ(sunk, std::vector<std::string>{"install | error | version 1.2.3.4.\\n" + forged});
}

TEST(LogTimeStamp, RearrangesTheClassicDateText)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    struct Case
    {
        std::time_t time;
        const char* expected;
    };
    // The year moves to the front, blanks become underscores and colons become hyphens. The
    // classic text pads a one-digit day with a second blank, so "Jun  7" turns into "Jun__7".
    const Case cases[] = {
        {1655204348, "2022_Jun_14_10-59-08"},  // Tue Jun 14 10:59:08 2022
        {1654599548, "2022_Jun__7_10-59-08"},  // a day below 10 keeps its blank
        {946684800, "2000_Jan__1_00-00-00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CLog::TimeStampFor(std::chrono::system_clock::from_time_t(c.time)), c.expected);
}

TEST_F(LogTest, TimingLinesAppearOnlyForLevelsOneToThree)
{
    // With the category at debug the logger holds nothing back, so a line that is missing was left
    // out by CTiming itself.
    Configure("LogInRelease 1\ntiming debug\n");
    CoutCapture capture;
    {
        // The line is written when the object goes out of scope, which is why the timers stand in
        // inner blocks that close before the text is read. The last argument chooses milliseconds
        // (true) or microseconds (false).
        Korvane::CTiming timing("Complete Scan", CLog::Notice, true);
    }
    {
        Korvane::CTiming silentLow("Low", CLog::Debug, true);
        Korvane::CTiming silentHigh("High", CLog::Error, true);
        Korvane::CTiming lowest("AtInfo", CLog::Info, true);
        Korvane::CTiming highest("AtWarning", CLog::Warning, false);
    }
    const std::string text = capture.Text();
    EXPECT_TRUE(std::regex_search(text, std::regex("\\| info +\\| AtInfo : [0-9]+ ms\n"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\\| warning +\\| AtWarning : [0-9]+ micros\n")))
        << text;
    EXPECT_TRUE(std::regex_search(
        text, std::regex("\\| timing          \\| notice \\| Complete Scan : [0-9]+ ms\n")))
        << text;
    EXPECT_EQ(text.find("Low"), std::string::npos);
    EXPECT_EQ(text.find("High"), std::string::npos);
}

TEST(Timing, ReadsInItsUnit)
{
    Korvane::CTiming micros("m", 0, false);
    Korvane::CTiming millis("m", 0, true);
    EXPECT_EQ(micros.UnitName(), "micros");
    EXPECT_EQ(millis.UnitName(), "ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const int64_t us = micros.Elapsed();
    const int64_t ms = millis.Elapsed();
    // A sleep may last longer than asked but not shorter, so only lower limits are checked: 3 ms
    // is at least 3000 micros.
    EXPECT_GE(us, 3000);
    EXPECT_GE(ms, 3);
    EXPECT_LT(ms, us);
}
