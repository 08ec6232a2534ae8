/*
 * Exercises the confirmation kept beside an installer as a small JSON file, named by adding
 * ".confirm" to the installer's path. The writer records size, checksum and extension, the checker
 * compares that record with the file on disk and deletes it when it does not hold, and the
 * extension lookup reads it before falling back to the file name. Each test works in its own
 * temporary folder, and several write by hand what the writer would not produce.
 */
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <chrono>
#include <thread>

#include "support/TestSupport.h"
#include "updatemanager/install/ConfirmFile.h"
#include "updatemanager/install/Installer.h"

using namespace Korvane::UpdateManager;
using Korvane::Test::ReadFile;
using Korvane::Test::TempDir;
using Korvane::Test::WriteFile;

namespace
{
// Only the path varies between tests; the URL is a fixed filler. The file need not exist yet,
// since some tests pass a path that is never created.
Installer InstallerFor(const std::string& file)
{
    Installer installer;
    installer.SetUrlAndInstallerFile("http://host/file", file);
    return installer;
}
}  // namespace

TEST(WriteConfirmFile, WritesSizeChecksumAndExtensionInOrder)
{
    TempDir dir;
    const std::string file = dir / "Product_1_2.dmg";
    WriteFile(file, std::string(1234, 'x'));
    // Given values are stored as they are: ".pkg" is kept although the name ends in ".dmg". Only
    // the size comes from the disk, and it is written as a string.
    WriteConfirmFile(InstallerFor(file), "0123abcd", ".pkg", "");
    EXPECT_EQ(ReadFile(file + ".confirm"),
              "{\n"
              "    \"size\": \"1234\",\n"
              "    \"checksum\": \"0123abcd\",\n"
              "    \"extension\": \".pkg\"\n"
              "}\n");
}

TEST(WriteConfirmFile, FillsChecksumAndExtensionFromTheFile)
{
    TempDir dir;
    const std::string file = dir / "piece.tar.gz";
    WriteFile(file, "hello\n");
    // A path in the last argument replaces the installer's own, so the confirmation lands beside
    // piece.tar.gz. The size 6 is five letters plus the newline, and only the last suffix, ".gz",
    // counts as the extension.
    WriteConfirmFile(InstallerFor(dir / "other.dmg"), "", "", file);
    EXPECT_EQ(ReadFile(file + ".confirm"),
              "{\n"
              "    \"size\": \"6\",\n"
              "    \"checksum\": \"b1946ac92492d2347c6235b4d2611184\",\n"
              "    \"extension\": \".gz\"\n"
              "}\n");
    EXPECT_FALSE(boost::filesystem::exists(dir / "other.dmg.confirm"));
}

TEST(WriteConfirmFile, MissingFileRecordsNothingKnown)
{
    TempDir dir;
    const std::string file = dir / "missing";
    WriteConfirmFile(InstallerFor(file), "", "", "");
    EXPECT_EQ(ReadFile(file + ".confirm"),
              "{\n"
              "    \"size\": \"0\",\n"
              "    \"checksum\": \"\",\n"
              "    \"extension\": \"\"\n"
              "}\n");
    // A recorded size of 0 must not match a file that is absent.
    EXPECT_FALSE(CheckConfirmFile(file, file + ".confirm"));
}

TEST(WriteConfirmFile, UnwritableConfirmationThrows)
{
    TempDir dir;
    // The parent folder is never created, so the confirmation cannot be opened for writing and the
    // JSON writer's exception reaches the caller.
    const std::string file = dir / "no-such-folder/setup.dmg";
    EXPECT_THROW(WriteConfirmFile(InstallerFor(file), "sum", ".dmg", ""),
                 boost::property_tree::json_parser_error);
}

TEST(CheckConfirmFile, WrittenConfirmationProvesItsFile)
{
    TempDir dir;
    const std::string file = dir / "setup.dmg";
    WriteFile(file, "payload");
    WriteConfirmFile(InstallerFor(file), "", "", "");
    EXPECT_TRUE(CheckConfirmFile(file, file + ".confirm"));
    EXPECT_TRUE(boost::filesystem::exists(file + ".confirm"));

    // The file grows from 7 to 13 bytes, so the recorded size no longer fits. The failed check
    // also removes the confirmation, which is why the last check below finds none.
    WriteFile(file, "payload grown");
    EXPECT_FALSE(CheckConfirmFile(file, file + ".confirm"));
    EXPECT_FALSE(boost::filesystem::exists(file + ".confirm"));
    // A missing confirmation is an answer too, not a failure.
    EXPECT_FALSE(CheckConfirmFile(file, file + ".confirm"));
}

// A confirmation is remembered once it has not changed for a while, so this
// waits past that point before another writer rewrites it in place with the
// same length; the new size must be read, not the remembered one.
TEST(CheckConfirmFile, ConfirmationRewrittenInPlaceIsReadAgain)
{
    TempDir dir;
    const std::string file = dir / "setup.dmg";
    const std::string confirmPath = file + ".confirm";
    WriteFile(file, "payload");
    // A size alone is enough for a confirmation to hold; 7 is the length of "payload".
    WriteFile(confirmPath, "{\"size\": \"7\"}");
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ASSERT_TRUE(CheckConfirmFile(file, confirmPath));
    // The second call is the one that can be answered from memory, so both must succeed before the
    // rewrite means anything.
    ASSERT_TRUE(CheckConfirmFile(file, confirmPath));

    WriteFile(confirmPath, "{\"size\": \"8\"}");
    EXPECT_FALSE(CheckConfirmFile(file, confirmPath));
    EXPECT_FALSE(boost::filesystem::exists(confirmPath));

    // Written again by the downloader, it proves the file once more.
    WriteConfirmFile(InstallerFor(file), "", "", "");
    EXPECT_TRUE(CheckConfirmFile(file, confirmPath));
}

// Confirmation files lie in a folder that other processes may write to;
// one nested past any real document is no confirmation, and no crash.
TEST(CheckConfirmFile, DeeplyNestedConfirmationProvesNothing)
{
    TempDir dir;
    const std::string file = dir / "setup.dmg";
    WriteFile(file, "payload");
    const std::string nested =
        ReadFile(Korvane::Test::SourcePath("tests/fuzz/corpus/confirm_file/nested_size.confirm"));
    WriteFile(file + ".confirm", nested);
    // Asked before the check, because the check deletes the confirmation. With no usable record,
    // the extension comes from the file name.
    EXPECT_EQ(InstallerExtension(file), ".dmg");
    EXPECT_FALSE(CheckConfirmFile(file, file + ".confirm"));
    EXPECT_FALSE(boost::filesystem::exists(file + ".confirm"));
}

TEST(InstallerExtension, PrefersTheStoredExtension)
{
    TempDir dir;
    const std::string bare = dir / "download";
    WriteFile(bare, "x");
    EXPECT_EQ(InstallerExtension(bare), "");
    WriteConfirmFile(InstallerFor(bare), "sum", ".dmg", "");
    EXPECT_EQ(InstallerExtension(bare), ".dmg");

    const std::string named = dir / "setup.zip";
    EXPECT_EQ(InstallerExtension(named), ".zip");
    // An empty stored extension counts as none, so the name decides, as it does for text that does
    // not parse. Only the last record, with ".pkg", overrides ".zip". The installer itself is
    // never created here.
    WriteFile(named + ".confirm", "{\"size\": \"1\", \"extension\": \"\"}");
    EXPECT_EQ(InstallerExtension(named), ".zip");
    WriteFile(named + ".confirm", "not json");
    EXPECT_EQ(InstallerExtension(named), ".zip");
    WriteFile(named + ".confirm", "{\"size\": \"1\", \"extension\": \".pkg\"}");
    EXPECT_EQ(InstallerExtension(named), ".pkg");
}
