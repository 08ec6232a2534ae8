// Extracting zip archives, installing packages through the real privileged
// helper in a sandbox, and the helper exchange itself.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <stdexcept>

#include "basictools/StringUtils.h"
#include "platform/CarriedFiles.h"
#include "platform/HelperBless.h"
#include "platform/PrivilegedCommands.h"
#include "platform/SystemPaths.h"
#include "platform/XpcListener.h"
#include "scanner/BundleVersion.h"
#include "support/Archives.h"
#include "support/CapturedLog.h"
#include "support/Receipts.h"
#include "support/ReleaseRecords.h"
#include "support/Sandbox.h"
#include "support/TestSupport.h"
#include "support/ZipArchives.h"
#include "updatemanager/install/Installer.h"
#include "updatemanager/install/InstallerExecution.h"

namespace fs = boost::filesystem;
using namespace Korvane::UpdateManager;
namespace kt = Korvane::Test;

namespace
{
// Only the extract folder is set, so a test using this differs from one passing a plain
// Installer() in the destination alone.
Installer ExtractingInto(const std::string& folder)
{
    Installer installer;
    installer.SetExtractFolder(folder);
    return installer;
}

// A sandbox whose approval is granted and which carries the build's helper
// and tools, so that privileged commands reach a real helper.
class PrivilegedCommandTest : public ::testing::Test
{
protected:
    // gtest builds the fixture, and sandbox_ with it, before this runs and destroys it after the
    // test, so no approval or installed file carries over through the fixture. Approval starts as
    // granted; a test about refusal calls SetApproval again in its own body.
    void SetUp() override
    {
        sandbox_.CarryBuildFiles();
        sandbox_.SetApproval("grant");
        fs::create_directories(Korvane::Platform::InstallTarget());
    }

    // An uninstaller that a receipt lists, as root runs nothing else.
    std::string Script(const std::string& name, const std::string& body) const
    {
        // The line feed ends the last command, so a body such as "exit 3" is passed without one.
        // The returned value goes to UninstallerCommand, which turns it into the command that is
        // sent.
        return kt::InstallListedUninstaller("opt/tests/" + name, body + "\n");
    }

    kt::Sandbox sandbox_;
};

// Stands in for a current helper (it answers "GETVERSION" with the carried
// helper's version, so nothing is blessed) that drops the connection on the
// first `drops` "run" requests and answers the next ones with `answer`.
class ScriptedHelper
{
public:
    ScriptedHelper(int drops, std::string answer) : drops_(drops), answer_(std::move(answer))
    {
        // The version must be in place before the listener starts: from then on a request can
        // reach Answer, which reads version_ without a lock.
        ReadPropertyListVersion(
            Korvane::Platform::FindCarriedFile(Korvane::Platform::kHelperPropertyListName),
            version_);
        std::string error;
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(listener_.Start(error)) << error;
    }

    // Counts dropped requests as well as answered ones, but not version queries. Four drops
    // followed by one answer give 5.
    int RunRequests() const { return runs_; }

private:
    void Answer(Korvane::Xpc::PeerConnection& peer, const Korvane::Xpc::Message& message)
    {
        std::string text;
        message.dictionary.GetData("message", text);
        Korvane::Xpc::Dictionary reply;
        // The version test comes first, so a version query neither raises the count nor uses up a
        // drop. The comparison sees the count before the increment: with drops_ at 4, requests one
        // to four see 0 to 3 and are dropped, and the fifth sees 4 and is answered.
        if (text != "GETVERSION" && runs_++ < drops_)
        {
            // Closing without a reply is what the caller sees as a lost connection, as opposed to
            // an answer it does not accept.
            peer.Close();
            return;
        }
        reply.SetData("message", text == "GETVERSION" ? version_ : answer_);
        peer.Reply(message, reply);
    }

    const int drops_;
    const std::string answer_;
    std::string version_;
    std::atomic<int> runs_{0};
    // Declared last because members are destroyed in reverse order: the listener goes first, while
    // the fields that Answer uses through the captured this still exist.
    Korvane::Xpc::Listener listener_{
        Korvane::Platform::kHelperLabel, true,
        [this](Korvane::Xpc::PeerConnection& peer, const Korvane::Xpc::Message& message)
        { Answer(peer, message); }};
};
}  // namespace

TEST(ExtractArchive, ExtractsBesideTheArchiveOrIntoTheExtractFolder)
{
    kt::TempDir dir;
    fs::create_directories(dir / "pkgs");
    const std::string archive = dir / "pkgs/sound.zip";
    // One entry lies in nested folders and one at the top level, so the checks also cover creating
    // parent folders.
    kt::WriteZip(archive, {{"Sound/Library/kit.bin", "kit"}, {"readme.txt", "read me"}});

    // With no extract folder set, the files land in pkgs, the folder holding the archive.
    EXPECT_TRUE(ExtractArchive(Installer(), archive));
    EXPECT_EQ(kt::ReadFile(dir / "pkgs/Sound/Library/kit.bin"), "kit");
    EXPECT_EQ(kt::ReadFile(dir / "pkgs/readme.txt"), "read me");

    // The content folder does not exist yet; extraction has to create it.
    EXPECT_TRUE(ExtractArchive(ExtractingInto(dir / "content"), archive));
    EXPECT_EQ(kt::ReadFile(dir / "content/Sound/Library/kit.bin"), "kit");
    EXPECT_EQ(kt::ReadFile(dir / "content/readme.txt"), "read me");
}

TEST(ExtractArchive, RefusedEntriesMakeItFailAndNothingLeavesTheDestination)
{
    kt::CapturedLog log({"install"});
    kt::TempDir dir;
    fs::create_directories(dir / "dest");
    // The absolute target lies inside the temporary folder, so a file wrongly written there would
    // be found by the check below and not land elsewhere on the machine.
    const std::string absolute = dir / "absolute.txt";
    // The archive is built with harmless names that are then replaced by others of equal length,
    // such as "XX" by "..". A zip stores name lengths and offsets, which therefore stay valid.
    std::string bytes = kt::ZipBytes({{"good.txt", "good"},
                                      {"XX/escaped.txt", "bad"},
                                      {"deep/YY/ZZ/escaped2.txt", "bad"},
                                      {"A" + absolute.substr(1), "bad"},
                                      {"after.txt", "after"}});
    bytes = kt::RenameEntries(bytes, "XX/escaped.txt", "../escaped.txt");
    // From dest, "deep/.." leads back to dest and the second ".." to its parent, so this entry
    // would end up as escaped2.txt beside dest.
    bytes = kt::RenameEntries(bytes, "deep/YY/ZZ/escaped2.txt", "deep/../../escaped2.txt");
    bytes = kt::RenameEntries(bytes, "A" + absolute.substr(1), absolute);
    const std::string archive = dir / "hostile.zip";
    kt::WriteZipBytes(archive, bytes);

    // The result is false although the entries before and after the refused ones are extracted: a
    // refusal marks the whole call as failed but does not stop it.
    EXPECT_FALSE(ExtractArchive(ExtractingInto(dir / "dest"), archive));
    EXPECT_EQ(kt::ReadFile(dir / "dest/good.txt"), "good");
    EXPECT_EQ(kt::ReadFile(dir / "dest/after.txt"), "after");
    EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
    EXPECT_FALSE(fs::exists(dir / "escaped2.txt"));
    EXPECT_FALSE(fs::exists(absolute));
    const std::string line = log.Line("| Failed to extract \"../escaped.txt\" from " +
                                      Korvane::QuotedPath(archive) + ": ");
    EXPECT_NE(line.find("Illegal entry name"), std::string::npos) << log.Text();
    EXPECT_NE(line.find("| error "), std::string::npos) << line;
    EXPECT_TRUE(log.Contains("\"deep/../../escaped2.txt\"")) << log.Text();
}

TEST(ExtractArchive, AnArchiveThatCannotBeReadOrHoldsNothingFails)
{
    kt::CapturedLog log({"install"});
    kt::TempDir dir;
    EXPECT_FALSE(ExtractArchive(Installer(), dir / "missing.zip"));
    fs::create_directories(dir / "folder.zip");
    EXPECT_FALSE(ExtractArchive(Installer(), dir / "folder.zip"));
    // Unlike the two cases above, this is a readable file, and it fails because no entry is found
    // in it.
    kt::WriteFile(dir / "text.zip", "this is not a zip archive");
    EXPECT_FALSE(ExtractArchive(Installer(), dir / "text.zip"));
    EXPECT_TRUE(log.HasLine("install", "error",
                            "No entry found in archive " + Korvane::QuotedPath(dir / "text.zip")))
        << log.Text();
}

TEST(ExtractArchive, ATruncatedArchiveFailsAndLeavesNoPartialFile)
{
    kt::TempDir dir;
    const std::string archive = dir / "truncated.zip";
    const std::string bytes = kt::ZipBytes({{"file.txt", std::string(4096, 'x')}});
    // A zip local header has 30 fixed bytes followed by the name, so the first 100 bytes still
    // hold the name file.txt while the end of the archive is gone. The failure thus comes after an
    // entry has begun, unlike the plain text case.
    kt::WriteZipBytes(archive, bytes.substr(0, 100));
    EXPECT_FALSE(ExtractArchive(ExtractingInto(dir / "dest"), archive));
    EXPECT_FALSE(fs::exists(dir / "dest/file.txt"));
}

TEST_F(PrivilegedCommandTest, TrueOnlyWhenTheHelperRanTheCommandSuccessfully)
{
    const std::string marker = sandbox_ / "ran";
    EXPECT_TRUE(RunPrivilegedCommand(
        Korvane::Platform::UninstallerCommand(Script("ok.sh", "echo yes > '" + marker + "'"))));
    EXPECT_EQ(kt::ReadFile(marker), "yes\n");
    // The script is started but ends with status 3, which has to come back as false.
    EXPECT_FALSE(
        RunPrivilegedCommand(Korvane::Platform::UninstallerCommand(Script("fails.sh", "exit 3"))));
    EXPECT_FALSE(RunPrivilegedCommand("rm -rf " + sandbox_.Path()))
        << "the helper runs only the commands the updater sends";
    // The marker lies inside the folder that the rm command names, so its survival shows that the
    // command was not run.
    EXPECT_TRUE(fs::exists(marker));
}

// Two updaters (copies at different paths) share one helper: the second is
// refused as a client, asks for approval again, blesses and installs; the
// first stays permitted without being asked again.
TEST_F(PrivilegedCommandTest, UpdatersAtDifferentPathsEachInstallAfterTheirApproval)
{
    // Separate processes are needed because the updaters are told apart by path, and the test
    // process has just one.
    const std::string program =
        kt::BuildPath("tests/updatemanager/korvane_test_privileged_install");
    const std::string first = sandbox_ / "first/updater";
    const std::string second = sandbox_ / "second/updater";
    for (const auto& copy : {first, second})
    {
        fs::create_directories(fs::path(copy).parent_path());
        fs::copy_file(program, copy);
        fs::permissions(copy, fs::perms(0755));
    }
    const auto install = [&](const std::string& updater, const std::string& name)
    {
        const std::string package = sandbox_ / (name + ".pkg");
        kt::WriteArchive(package,
                         kt::WithManifest({{"Library/" + name + "/payload.txt", name}}, name),
                         kt::ArchiveFormat::Tar);
        kt::WriteReleaseRecord(package);
        // The first element is the program's own argv[0], so the tool sees one real argument. It
        // exits with 0 when installed, 1 when not and 64 on a wrong argument count.
        return kt::RunProcess(updater, {updater, package}).exitStatus;
    };
    const auto installed = [](const std::string& name) {
        return fs::exists(Korvane::Platform::InstallTarget() + "/Library/" + name + "/payload.txt");
    };

    EXPECT_EQ(install(first, "One"), 0);
    EXPECT_TRUE(installed("One"));

    sandbox_.SetApproval("refuse");
    EXPECT_EQ(install(second, "Two"), 1) << "installed without a second approval";
    EXPECT_FALSE(installed("Two"));
    sandbox_.SetApproval("grant");
    EXPECT_EQ(install(second, "Two"), 0);
    EXPECT_TRUE(installed("Two"));

    // Approval would now be refused if asked for, so a success here shows that the first updater
    // did not need it again.
    sandbox_.SetApproval("refuse");
    EXPECT_EQ(install(first, "Three"), 0) << "the first updater lost its helper";
    EXPECT_TRUE(installed("Three"));
}

// A lost connection is tried again, five requests in all; only the exact
// reply "ok" counts as success.
TEST_F(PrivilegedCommandTest, FiveAttemptsAndOnlyAnExactOkSucceeds)
{
    // The expected requests are the drops plus one, at most five. An answer other than "ok" is
    // final and is not tried again, hence 1 in the last three cases.
    const struct
    {
        const char* name;
        int drops;
        const char* answer;
        bool succeeds;
        int requests;
    } cases[] = {
        {"four lost", 4, "ok", true, 5},
        {"five lost", 5, "ok", false, 5},
        {"ok", 0, "ok", true, 1},
        {"ok and line feed", 0, "ok\n", false, 1},
        {"ok and blank", 0, "ok ", false, 1},
        {"empty", 0, "", false, 1},
    };
    for (const auto& c : cases)
    {
        // A new helper for each case starts its count at zero, and the previous listener is
        // destroyed before the same label is used again.
        ScriptedHelper helper(c.drops, c.answer);
        // The script need not exist, since ScriptedHelper answers without running the command.
        EXPECT_EQ(RunPrivilegedCommand("sh /nowhere/uninstall.sh"), c.succeeds) << c.name;
        EXPECT_EQ(helper.RunRequests(), c.requests) << c.name;
    }
}

TEST_F(PrivilegedCommandTest, RefusedApprovalSendsNothing)
{
    sandbox_.SetApproval("refuse");
    const std::string marker = sandbox_ / "ran";
    EXPECT_FALSE(RunPrivilegedCommand(
        Korvane::Platform::UninstallerCommand(Script("ok.sh", "echo yes > '" + marker + "'"))));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(PrivilegedCommandTest, SilentInstallTakesThePackagePathAsOneWord)
{
    // Blanks, quotes, a semicolon and a command substitution are all part of the file name. If a
    // shell split or expanded it, the package would not be found under its path.
    const std::string package = sandbox_ / "My \"Product\"; touch injected $(id).pkg";
    kt::WriteArchive(package,
                     kt::WithManifest({{"Applications/Product", "", kt::ArchiveEntry::Kind::Folder},
                                       {"Applications/Product/payload.txt", "payload"}}),
                     kt::ArchiveFormat::Tar);
    kt::WriteReleaseRecord(package);
    EXPECT_TRUE(RunInstaller(package, true));
    EXPECT_EQ(
        kt::ReadFile(Korvane::Platform::InstallTarget() + "/Applications/Product/payload.txt"),
        "payload");

    const std::string damaged = sandbox_ / "damaged.pkg";
    // The file has no manifest, so the record's product and version are given by hand. With a
    // record present, the content is what makes the installation fail.
    kt::WriteFile(damaged, "not a package");
    kt::RecordOptions product;
    product.sku = "KORVANE";
    product.version = "1.0";
    kt::WriteReleaseRecord(damaged, product);
    EXPECT_FALSE(RunInstaller(damaged, true));
}

TEST_F(PrivilegedCommandTest, NotSilentOpensTheFileForTheUserAndSucceeds)
{
    const std::string file = sandbox_ / "Setup Product; x.dmg";
    kt::WriteFile(file, "image");
    EXPECT_TRUE(RunInstaller(file, false));
    // The exact match shows that the path was handed over whole, with its blank and semicolon.
    EXPECT_EQ(kt::ReadFile(Korvane::Platform::OpenedRecordPath()), file + "\n");
    // This file was never created, yet the result is true: without silent mode, success does not
    // mean that anything was installed.
    EXPECT_TRUE(RunInstaller(sandbox_ / "cancelled by the user.pkg", false));
}
