// The commands the install thread performs, on real files: disk images made
// at test time and attached by the stand-in tools, packages installed by the
// real privileged helper in a sandbox, zip archives extracted, pieces of a
// multi-piece delivery installed in order, uninstallers run, and the states
// and log lines each outcome leaves.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <ctime>

#include "basictools/FailureTexts.h"
#include "basictools/StringUtils.h"
#include "packages/PackageReceipt.h"
#include "platform/SystemPaths.h"
#include "support/Archives.h"
#include "support/CapturedLog.h"
#include "support/InstallWorker.h"
#include "support/Receipts.h"
#include "support/ReleaseRecords.h"
#include "support/Sandbox.h"
#include "support/TestSupport.h"
#include "support/ZipArchives.h"
#include "updatemanager/install/ConfirmFile.h"
#include "updatemanager/install/InstallThread.h"
#include "updatemanager/install/Installer.h"

namespace fs = boost::filesystem;
namespace kt = Korvane::Test;
using namespace Korvane::UpdateManager;
using Korvane::QuotedPath;
using kt::ArchiveEntry;
using kt::ArchiveFormat;

namespace
{
// Each test builds its files in the sandbox, points the one record at them with Record() and hands
// it to the real install thread with Perform(). The outcome is then read from the record's state,
// the log, the installed payload and the traces the helper and the desktop leave.
class InstallCommandTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sandbox_.CarryBuildFiles();
        // Approval is granted by default, so a refusal in a test has another cause unless the test
        // sets "refuse" itself before Perform().
        sandbox_.SetApproval("grant");
        fs::create_directories(Target());
    }

    static std::string Target() { return Korvane::Platform::InstallTarget(); }
    // The tests take the existence of this folder as the sign that an image is still attached.
    static std::string MountBase() { return Korvane::Platform::VolumesFolder() + "/updatemanager"; }

    // A package: a tar archive of payload paths below the install target.
    std::string PackageBytes(const std::string& payload, const std::string& sku = "PRODUCT",
                             const std::string& version = "2.0") const
    {
        // The archive goes through a file because WriteArchive writes to a path. The file is
        // removed again, so the callers get bytes they can put on an image, describe in a record
        // or damage. The sku and version end up in the package's own manifest, independent of what
        // a release record says about it.
        const std::string path = sandbox_ / "package.tar";
        kt::WriteArchive(path,
                         kt::WithManifest({{"Applications/Product", "", ArchiveEntry::Kind::Folder},
                                           {"Applications/Product/payload.txt", payload}},
                                          sku, version),
                         ArchiveFormat::Tar);
        const std::string bytes = kt::ReadFile(path);
        fs::remove(path);
        return bytes;
    }

    // The receipt of PRODUCT at version, as an earlier installation left it.
    static void WriteReceipt(const std::string& version, uint64_t releaseSerial = 0)
    {
        // Written directly instead of by an installation, so a test can claim any installed
        // version and serial, such as 2.1, without building that release. The folder is created
        // each time because the table tests delete it between their cases.
        Korvane::Packages::PackageReceipt receipt;
        receipt.sku = "PRODUCT";
        receipt.version = version;
        receipt.releaseSerial = releaseSerial;
        fs::create_directories(Korvane::Platform::ReceiptsFolder());
        kt::WriteFile(Korvane::Packages::ReceiptPath(Korvane::Platform::ReceiptsFolder(), "PRODUCT"),
                      Korvane::Packages::FormatPackageReceipt(receipt));
    }

    // Writing a second image under the same name replaces the first at the same path. The tests of
    // refused packages use this to swap the content beneath a record that stays.
    std::string Image(const std::string& name, const std::vector<ArchiveEntry>& entries) const
    {
        const std::string path = sandbox_ / name;
        kt::WriteArchive(path, entries, ArchiveFormat::Iso9660);
        return path;
    }

    // An image holding the package as Product.pkg (and the other entries),
    // with the release record of both beside it, as the download saves it.
    std::string ReleasedImage(const std::string& name, const std::string& package,
                              kt::RecordOptions options = {},
                              std::vector<ArchiveEntry> entries = {}) const
    {
        // The image has to be written before the record, because the record's options point at it.
        // The package is also laid out as a separate Product.pkg, since the record takes its name
        // and content from that file. For "Product 2.0.dmg" the record becomes "Product
        // 2.0.dmg.release"; the scratch copy is removed so that only the image and its record
        // remain.
        entries.push_back({"Product.pkg", package});
        const std::string image = Image(name, entries);
        const std::string scratch = sandbox_ / "scratch";
        fs::create_directories(scratch);
        kt::WriteFile(scratch + "/Product.pkg", package);
        options.image = image;
        kt::WriteReleaseRecord(scratch + "/Product.pkg", options,
                               image + Korvane::Packages::kReleaseRecordSuffix);
        fs::remove_all(scratch);
        return image;
    }

    // The record of product PRODUCT, whose description announced 2.0.
    Installer& Record(const std::string& file, bool silent)
    {
        // Init runs only while the record has no components; after that just the URL and the file
        // change. Pieces added beforehand therefore survive this call. Each call returns the same
        // record_, so references from two calls in one test are the same object, and the first
        // outcome must be checked before the second call.
        if (record_.GetComponents().empty())
            record_.Init({"PRODUCT"}, "http://host/file", file, "", ProductState::Unknown, "0.0",
                         "2.0");
        else
            record_.SetUrlAndInstallerFile("http://host/file", file);
        record_.SetSilent(silent);
        record_.SetArguments("--quiet");
        return record_;
    }

    // Hands the record over as the update loop does and waits for the worker.
    void Perform(Installer& record, ProductState command = ProductState::InstallInProgress)
    {
        // The state is set before the push because the wait below ends when the record leaves that
        // state. Set after the push, it could overwrite an outcome the worker had already written.
        record.SetState(command);
        ASSERT_TRUE(InstallThread::GetInstance()->Push(&record));
        ASSERT_TRUE(kt::WaitWhileState(record, command));
        // Looked at as soon as the outcome shows and before the record is collected, so an image
        // detached only after its outcome was shown can be caught here.
        detachedWhenDone_ = !fs::exists(MountBase());
        Installer* completed = nullptr;
        // The record may show its outcome a little before the thread hands it back, so this polls
        // up to 2000 times with 5 ms between, about ten seconds. Collecting it here also keeps it
        // from turning up in the next Perform() of the same test.
        for (int i = 0; i < 2000 && !completed; ++i)
        {
            completed = InstallThread::GetInstance()->TakeCompleted();
            if (!completed)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(completed, &record);
    }

    // An empty text is what the tests take as "nothing was installed".
    std::string Payload() const
    {
        return kt::ReadFile(Target() + "/Applications/Product/payload.txt");
    }
    bool Opened() const { return fs::exists(Korvane::Platform::OpenedRecordPath()); }

    // Members are destroyed in reverse order, so the sandbox outlives the log, the record and the
    // thread scope, and the scope, declared last, ends first.
    kt::Sandbox sandbox_;
    kt::CapturedLog log_{"install"};
    Installer record_;
    // No image was attached any more when the record showed its outcome.
    bool detachedWhenDone_ = false;
    kt::InstallThreadScope scope_;
};

TEST_F(InstallCommandTest, SilentImageIsAttachedItsPackageInstalledAndTheImageDetached)
{
    // The extra text file makes the thread pick the package out of the image instead of finding it
    // alone.
    const std::string image =
        ReleasedImage("Product 2.0.dmg", PackageBytes("v2"), {}, {{"Read Me.txt", "read me"}});
    Installer& record = Record(image, true);
    Perform(record);
    EXPECT_EQ(record.GetState(), ProductState::InstallComplete) << log_.Text();
    EXPECT_EQ(Payload(), "v2");
    EXPECT_FALSE(fs::exists(MountBase())) << "the image is detached";
    EXPECT_TRUE(detachedWhenDone_) << "the outcome is shown once the image is detached";
    EXPECT_EQ(record.GetInstallProgress(), -1.0);
    // The arguments given in Record() follow the image's path in this line.
    EXPECT_TRUE(log_.HasLine("install", "info", "Run " + image + " --quiet")) << log_.Text();
    EXPECT_TRUE(
        log_.HasLine("install", "info", "Open silent installer " + MountBase() + "/Product.pkg"))
        << log_.Text();
}

TEST_F(InstallCommandTest, FailuresOfAnImageEndInErrorAndDetachIt)
{
    struct Case
    {
        const char* name;
        bool withPackage;
        const char* approval;
    };
    const Case cases[] = {
        {"no package", false, "grant"},
        {"approval refused", true, "refuse"},
    };
    for (const Case& c : cases)
    {
        // The second case has a complete, valid release, so only the refused approval can make it
        // fail.
        sandbox_.SetApproval(c.approval);
        const std::vector<ArchiveEntry> entries = {{"Read Me.txt", "read me"}};
        // Each case has its own image name, so the error line searched for below can't be the one
        // the previous case logged.
        const std::string name = std::string(c.name) + ".dmg";
        const std::string image = c.withPackage
                                      ? ReleasedImage(name, PackageBytes("v2"), {}, entries)
                                      : Image(name, entries);
        Installer& record = Record(image, true);
        Perform(record);
        EXPECT_EQ(record.GetState(), ProductState::Error) << c.name;
        EXPECT_FALSE(fs::exists(MountBase())) << c.name << ": the image is detached";
        EXPECT_TRUE(detachedWhenDone_) << c.name;
        EXPECT_TRUE(log_.HasLine("install", "error", "Error during install of " + image))
            << c.name << log_.Text();
        // The failure is reported after the detaching, with the outcome.
        const std::string text = log_.Text();
        // The log grows over both cases, so the last occurrences are compared. A missing unmount
        // line gives npos, the largest value, and fails the comparison too.
        EXPECT_LT(text.rfind(" unmounted succesfully"), text.rfind("Error during install of "))
            << c.name;
    }
    EXPECT_TRUE(Payload().empty());
}

TEST_F(InstallCommandTest, ZipIsExtractedAndNeverRun)
{
    // The name has no extension: the ".zip" in the confirm file is what tells the thread how to
    // treat it. The confirm file is written after Record() because it is made from the record.
    const std::string archive = sandbox_ / "Product_2_0";
    kt::WriteZip(archive, {{"Product/plugin.bin", "plugin"}});
    Installer& record = Record(archive, false);
    WriteConfirmFile(record, "", ".zip", "");
    // Paths inside the archive are kept below this folder, so Product/plugin.bin ends up as
    // plugins/Product/plugin.bin.
    record.SetExtractFolder(sandbox_ / "plugins");
    Perform(record);
    EXPECT_EQ(record.GetState(), ProductState::InstallComplete) << log_.Text();
    EXPECT_EQ(kt::ReadFile(sandbox_ / "plugins/Product/plugin.bin"), "plugin");
    EXPECT_FALSE(Opened()) << "an archive is never opened";
    EXPECT_FALSE(log_.Contains("installer " + archive));
}

TEST_F(InstallCommandTest, MissingInstallerNeedsTheUpdateAgain)
{
    const std::string file = sandbox_ / "deleted.dmg";
    Installer& record = Record(file, true);
    Perform(record);
    // A vanished file is not an Error: the state goes back to UpdateNeeded, from which the product
    // can be downloaded again.
    EXPECT_EQ(record.GetState(), ProductState::UpdateNeeded);
    EXPECT_TRUE(log_.HasLine("install", "error", QuotedPath(file) + " does not exist"))
        << log_.Text();
}

TEST_F(InstallCommandTest, FileSystemErrorEndsTheCommandInError)
{
    // With its extension the name is 304 characters long, more than the 255 bytes common file
    // systems allow. Looking for the file then fails with an error instead of answering that it is
    // absent, which is why this ends in Error and not in UpdateNeeded.
    const std::string file = sandbox_ / (std::string(300, 'n') + ".dmg");
    Installer& record = Record(file, true);
    Perform(record);
    EXPECT_EQ(record.GetState(), ProductState::Error);
    EXPECT_FALSE(log_.Line("| Failed to run installer: ").empty()) << log_.Text();
}

// "Launch Installer" hands the desktop only an image whose package passes
// the checks an installation makes before root is asked: the release record
// beside it signed by a key the updater carries, this product at the
// announced version, not older than its receipt. Anything else ends in one
// reason and nothing is opened.
TEST_F(InstallCommandTest, NotSilentOpensOnlyAnImageWhosePackagePassesTheInstallationsChecks)
{
    const std::string release = PackageBytes("v2");
    const std::string otherProduct = PackageBytes("v2", "OTHER");
    kt::RecordOptions otherKey;
    // A freshly made key the updater doesn't carry; the record is otherwise well formed, so only
    // its signature is wrong.
    otherKey.privateKey = kt::MakeSigningKey(sandbox_.Path(), "other");
    struct Case
    {
        std::string name;
        std::string image;
        std::string installed;  // the receipt's version; empty: none
        std::string reason;     // empty: opened
    };
    const std::string unattachable = sandbox_ / "not an image.dmg";
    kt::WriteFile(unattachable, "not an image");
    // The images are all built here, before the loop starts. Each refused one departs from the
    // last, accepted one in a single respect. The "older" case holds the same 2.0 package and is
    // refused only because its receipt says 2.1.
    const Case cases[] = {
        {"an image that cannot be attached", unattachable, "",
         "the disk image " + unattachable +
             " could not be attached, so its package was not checked"},
        {"no package", Image("empty.dmg", {{"Read Me.txt", "read me"}}), "", "holds no package"},
        {"no release record", Image("unrecorded.dmg", {{"Product.pkg", release}}), "",
         "no usable release record"},
        {"a record signed by another key", ReleasedImage("other-key.dmg", release, otherKey), "",
         "other-key.dmg.release is not signed by a trusted key"},
        {"another product", ReleasedImage("other.dmg", otherProduct), "",
         "the package releases OTHER 2.0, another product"},
        {"older than installed", ReleasedImage("older.dmg", release), "2.1",
         "older than the installed version 2.1"},
        {"the release", ReleasedImage("release.dmg", release), "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts without a receipt and without an opened record. A receipt of 2.1 left
        // by the "older" case would make the thread refuse the 2.0 release that follows it.
        fs::remove_all(Korvane::Platform::ReceiptsFolder());
        fs::remove(Korvane::Platform::OpenedRecordPath());
        if (!c.installed.empty())
            WriteReceipt(c.installed);
        Installer& record = Record(c.image, false);
        Perform(record);
        EXPECT_FALSE(fs::exists(MountBase())) << "the image is detached";
        if (c.reason.empty())
        {
            EXPECT_EQ(record.GetState(), ProductState::InstallComplete) << log_.Text();
            // The whole content is compared, so the image must have been opened once and nothing
            // else with it.
            EXPECT_EQ(kt::ReadFile(Korvane::Platform::OpenedRecordPath()), c.image + "\n");
            continue;
        }
        EXPECT_EQ(record.GetState(), ProductState::Error);
        EXPECT_FALSE(Opened());
        const std::string& failure = record.GetFailureReason();
        // rfind with position 0 matches only at the start of the text, so this checks the prefix;
        // the next line looks for the reason anywhere after it.
        EXPECT_EQ(failure.rfind("Launch Installer opened nothing: ", 0), 0u) << failure;
        EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
        EXPECT_TRUE(log_.HasLine("install", "error", failure)) << log_.Text();
    }
    // Covers the accepted image as well: it is handed to the desktop, and neither the payload nor
    // the helper's pid file appears.
    EXPECT_TRUE(Payload().empty()) << "opening installs nothing";
    EXPECT_FALSE(fs::exists(Korvane::Platform::HelperPidPath())) << "root was asked";
}

// The updater asks root only for the release it expects: the package its
// release record names by name, size and SHA-256, of the product it updates
// at the announced version, the record signed by a key it carries, not
// expired, of a serial and a version not older than the receipt's. Anything
// else fails here, before the helper is blessed.
TEST_F(InstallCommandTest, APackageThatIsNotTheAnnouncedReleaseIsRefusedBeforeRootIsAsked)
{
    // The start of the expected reasons that name the product and the version the record was
    // initialised with.
    const std::string product = "SKU PRODUCT, announced version 2.0: ";
    kt::RecordOptions otherKey;
    otherKey.privateKey = kt::MakeSigningKey(sandbox_.Path(), "other");
    kt::RecordOptions otherSku;
    otherSku.sku = "OTHER";
    kt::RecordOptions otherVersion;
    otherVersion.version = "2.1";
    kt::RecordOptions expired;
    // An hour is outside the skew the check tolerates; the test further down shows that a minute
    // is still accepted.
    expired.expires = std::time(nullptr) - 3600;
    // Paired with a receipt of the same version 2.0 but serial 5, so only the serial can decide.
    kt::RecordOptions serial4;
    serial4.serial = 4;
    // Flips the lowest bit of the middle byte. The length stays the same, so the size check passes
    // and the SHA-256 has to find the change. The bytes must not be empty.
    const auto changed = [](std::string bytes)
    {
        bytes[bytes.size() / 2] ^= 0x01;
        return bytes;
    };
    const struct
    {
        const char* name;
        std::string package;          // the package's bytes on the image
        // Equal content in both fields means the fault lies in the record, the receipt or the
        // manifest. Where they differ, the package on the image was changed after the record was
        // made. The longer package is expected to fail on its size, not on its SHA-256, so the
        // size is compared first.
        std::string recordedPackage;  // the bytes its record describes
        kt::RecordOptions options;
        std::string installed;  // the receipt's version; empty: none
        // Zero keeps the serial out of the decision, since no unsigned serial is lower. The case
        // with receipt 2.1 therefore fails on its version alone.
        uint64_t installedSerial;
        std::string reason;
    } cases[] = {
        {"another product",
         PackageBytes("v2", "OTHER"),
         PackageBytes("v2", "OTHER"),
         {},
         "",
         0,
         product + "the package releases OTHER 2.0, another product"},
        {"another version",
         PackageBytes("v2", "PRODUCT", "2.1"),
         PackageBytes("v2", "PRODUCT", "2.1"),
         {},
         "",
         0,
         product + "the package releases PRODUCT 2.1, not the announced version"},
        {"a record not signed by the maker", PackageBytes("v2"), PackageBytes("v2"), otherKey, "",
         0, ".dmg.release is not signed by a trusted key"},
        {"a record of another product", PackageBytes("v2"), PackageBytes("v2"), otherSku, "", 0,
         product +
             Korvane::FailureText(Korvane::Failure::RecordForOther,
                                  {{"X", "OTHER"}, {"W", "2.0"}, {"S", "PRODUCT"}, {"V", "2.0"}})},
        {"a record of another version", PackageBytes("v2"), PackageBytes("v2"), otherVersion, "", 0,
         product + Korvane::FailureText(
                       Korvane::Failure::RecordForOther,
                       {{"X", "PRODUCT"}, {"W", "2.1"}, {"S", "PRODUCT"}, {"V", "2.0"}})},
        {"an expired record", PackageBytes("v2"), PackageBytes("v2"), expired, "", 0,
         product + "the release record of SKU PRODUCT, version 2.0 expired at " +
             Korvane::Packages::FormatUtcTime(*expired.expires)},
        {"a record of a lower serial than the receipt's", PackageBytes("v2"), PackageBytes("v2"),
         serial4, "2.0", 5,
         product + "the release record of SKU PRODUCT, version 2.0 has serial 4, lower than "
                   "serial 5 of the installed release"},
        {"a package changed by one byte",
         changed(PackageBytes("v2")),
         PackageBytes("v2"),
         {},
         "",
         0,
         product + "the package's SHA-256 is "},
        {"a package one byte longer",
         PackageBytes("v2") + '\0',
         PackageBytes("v2"),
         {},
         "",
         0,
         product + "the package " + MountBase() + "/Product.pkg is " +
             std::to_string(PackageBytes("v2").size() + 1) + " bytes, not the " +
             std::to_string(PackageBytes("v2").size()) + " bytes of its release record"},
        {"older than installed",
         PackageBytes("v2"),
         PackageBytes("v2"),
         {},
         "2.1",
         0,
         product + "the package releases PRODUCT 2.0, older than the installed version 2.1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(Korvane::Platform::ReceiptsFolder());
        if (!c.installed.empty())
            WriteReceipt(c.installed, c.installedSerial);
        // First the image and its record are made from the recorded bytes. Then the image is
        // written again under the same name with the bytes the case wants on it, and the saved
        // record is put back beside it. When the two packages differ, the record describes
        // something the image no longer holds.
        const std::string image =
            ReleasedImage(std::string(c.name) + ".dmg", c.recordedPackage, c.options);
        // The image as it came, beside the record of what it should hold.
        const std::string record = kt::ReadFile(image + ".release");
        Image(std::string(c.name) + ".dmg", {{"Product.pkg", c.package}});
        kt::WriteFile(image + ".release", record);
        Installer& installer = Record(image, true);
        Perform(installer);
        EXPECT_EQ(installer.GetState(), ProductState::Error);
        // Only a part is searched for, because some reasons go on with text the table leaves out,
        // such as the hash itself.
        EXPECT_NE(installer.GetFailureReason().find(c.reason), std::string::npos)
            << installer.GetFailureReason();
        EXPECT_EQ(installer.GetFailureReason().rfind("Refused to install ", 0), 0u);
        EXPECT_TRUE(log_.HasLine("install", "error", installer.GetFailureReason())) << log_.Text();
        // Nothing removes this file between cases, so a helper started by one case would show in
        // the later ones too. Approval is granted throughout, so it is the updater's own check
        // that stops the install.
        EXPECT_FALSE(fs::exists(Korvane::Platform::HelperPidPath())) << "root was asked";
        EXPECT_FALSE(fs::exists(MountBase())) << "the image is detached";
    }
    EXPECT_TRUE(Payload().empty());
}

// The package must be on the image under the name its record gives: an
// image that holds the release's bytes under another name is not the image
// the maker made.
TEST_F(InstallCommandTest, APackageUnderAnotherNameThanItsRecordsIsRefused)
{
    // The release is made correctly first, then the image is replaced by one with the same package
    // under a different name. Its record still says Product.pkg, so nothing but the name is left
    // to object to.
    const std::string image = ReleasedImage("renamed.dmg", PackageBytes("v2"));
    const std::string record = kt::ReadFile(image + ".release");
    Image("renamed.dmg", {{"Renamed.pkg", PackageBytes("v2")}});
    kt::WriteFile(image + ".release", record);
    Installer& installer = Record(image, true);
    Perform(installer);
    EXPECT_EQ(installer.GetState(), ProductState::Error);
    EXPECT_NE(installer.GetFailureReason().find(
                  "SKU PRODUCT, announced version 2.0: the image holds the package Renamed.pkg, "
                  "not Product.pkg as its release record says"),
              std::string::npos)
        << installer.GetFailureReason();
    EXPECT_FALSE(fs::exists(Korvane::Platform::HelperPidPath())) << "root was asked";

    // The control: the same package under the recorded name is installed, so the refusal above was
    // about the name.
    Installer& control = Record(ReleasedImage("named.dmg", PackageBytes("v2")), true);
    Perform(control);
    EXPECT_EQ(control.GetState(), ProductState::InstallComplete) << control.GetFailureReason();
    EXPECT_EQ(Payload(), "v2");
}

// What the record allows is installed, by the updater's check and root's
// alike: a record that expired a minute ago (within the clocks' skew), and
// one of the same serial as the receipt's; the receipt then keeps the
// record's serial.
TEST_F(InstallCommandTest, ARecordWithinTheSkewOrOfTheReceiptsSerialIsInstalled)
{
    kt::RecordOptions justExpired;
    // Sixty seconds past the expiry is accepted, against the 3600 seconds of the refused record in
    // the table above.
    justExpired.expires = std::time(nullptr) - 60;
    justExpired.serial = 3;
    Installer& skewed = Record(ReleasedImage("skewed.dmg", PackageBytes("v2"), justExpired), true);
    Perform(skewed);
    EXPECT_EQ(skewed.GetState(), ProductState::InstallComplete) << skewed.GetFailureReason();
    Korvane::Packages::PackageReceipt receipt;
    std::string error;
    ASSERT_TRUE(Korvane::Packages::ReadReceipt(Korvane::Platform::ReceiptsFolder(), "PRODUCT",
                                               receipt, error))
        << error;
    // The second half depends on this: the installation itself has written serial 3 into the
    // receipt the next record is compared with.
    EXPECT_EQ(receipt.releaseSerial, 3u);

    kt::RecordOptions sameSerial;
    sameSerial.serial = 3;
    // Serial 3 against 3 is not lower, so it passes. The payload text differs from the first one,
    // so reading it back proves that the second installation really replaced the files.
    Installer& repair =
        Record(ReleasedImage("same-serial.dmg", PackageBytes("v2.0 again"), sameSerial), true);
    Perform(repair);
    EXPECT_EQ(repair.GetState(), ProductState::InstallComplete) << repair.GetFailureReason();
    EXPECT_EQ(Payload(), "v2.0 again");
}

// A product that starts the updater while current, or whose files were
// damaged, gets the release the server describes installed again (a repair),
// as the package installer itself allows.
TEST_F(InstallCommandTest, TheInstalledVersionIsInstalledAgainAsARepair)
{
    const std::string package = PackageBytes("v2");
    Perform(Record(ReleasedImage("first.dmg", package), true));
    ASSERT_EQ(record_.GetState(), ProductState::InstallComplete) << log_.Text();
    // With the installed file gone, the payload read at the end can only come from the second
    // installation, although both images hold the same package.
    fs::remove(Target() + "/Applications/Product/payload.txt");

    Installer& again = Record(ReleasedImage("again.dmg", package), true);
    Perform(again);
    EXPECT_EQ(again.GetState(), ProductState::InstallComplete) << again.GetFailureReason();
    EXPECT_EQ(Payload(), "v2");
}

// Tests of a record with several pieces. They add the pieces first and call Record() afterwards,
// so that it finds components and leaves them in place.
class ComponentCommandTest : public InstallCommandTest
{
protected:
    // Adds a piece whose file is written by write; up-to-date pieces carry
    // equal hashes, the others are marked downloaded and confirmed.
    void AddPiece(const std::string& name, bool upToDate)
    {
        // Only the path is recorded here. The test itself writes the file, before or after this
        // call, or leaves it out to see what a missing piece does.
        const std::string path = sandbox_ / name;
        record_.AddComponent("http://host/" + name, path, "old", upToDate ? "old" : "new", false);
        // back() is the piece just added, which also makes the order of the AddPiece calls the
        // index that PieceState() takes.
        if (!upToDate)
            record_.GetComponents().back().SetState(ProductState::InstallerAvailable);
    }

    ProductState PieceState(size_t index) const
    {
        return record_.GetComponents()[index].GetState();
    }
};

TEST_F(ComponentCommandTest, DownloadedPiecesAreInstalledInOrderAndTheRestLeftAlone)
{
    // The up-to-date piece gets a valid archive too, so that its missing content below shows it
    // was skipped and not that it couldn't be extracted.
    kt::WriteZip(sandbox_ / "core.zip", {{"core.txt", "core"}});
    kt::WriteZip(sandbox_ / "sounds.zip", {{"sounds.txt", "sounds"}});
    kt::WriteZip(sandbox_ / "extras.zip", {{"extras.txt", "extras"}});
    AddPiece("core.zip", true);
    AddPiece("sounds.zip", false);
    AddPiece("extras.zip", false);
    Record("", true).SetExtractFolder(sandbox_ / "content");
    // Without this the run would take the path of a single installer file and the checks on the
    // pieces would mean nothing.
    ASSERT_TRUE(record_.UsesComponents());

    Perform(record_);
    EXPECT_EQ(record_.GetState(), ProductState::InstallComplete) << log_.Text();
    EXPECT_EQ(PieceState(0), ProductState::UpToDate);
    EXPECT_EQ(PieceState(1), ProductState::InstallComplete);
    EXPECT_EQ(PieceState(2), ProductState::InstallComplete);
    EXPECT_EQ(kt::ReadFile(sandbox_ / "content/sounds.txt"), "sounds");
    EXPECT_EQ(kt::ReadFile(sandbox_ / "content/extras.txt"), "extras");
    EXPECT_FALSE(fs::exists(sandbox_ / "content/core.txt")) << "the up-to-date piece is untouched";
}

TEST_F(ComponentCommandTest, AFailingPieceStopsTheRun)
{
    kt::WriteZip(sandbox_ / "sounds.zip", {{"sounds.txt", "sounds"}});
    kt::WriteFile(sandbox_ / "broken.zip", "not a zip archive");
    kt::WriteZip(sandbox_ / "extras.zip", {{"extras.txt", "extras"}});
    // No core.zip is written: the file of an up-to-date piece isn't needed. The four pieces should
    // end as UpToDate, InstallComplete, Error and InstallerAvailable.
    AddPiece("core.zip", true);
    AddPiece("sounds.zip", false);
    AddPiece("broken.zip", false);
    AddPiece("extras.zip", false);
    Record("", true).SetExtractFolder(sandbox_ / "content");

    Perform(record_);
    EXPECT_EQ(record_.GetState(), ProductState::Error);
    EXPECT_EQ(PieceState(1), ProductState::InstallComplete);
    EXPECT_EQ(PieceState(2), ProductState::Error);
    EXPECT_EQ(PieceState(3), ProductState::InstallerAvailable) << "not attempted";
    // What was installed before the failure stays; the run stops but takes nothing back.
    EXPECT_EQ(kt::ReadFile(sandbox_ / "content/sounds.txt"), "sounds");
    EXPECT_FALSE(fs::exists(sandbox_ / "content/extras.txt"));
}

TEST_F(ComponentCommandTest, AFailingImagePieceIsDetached)
{
    AddPiece("core.zip", true);
    AddPiece("Sounds.dmg", false);
    // Image() writes to the same path AddPiece recorded for Sounds.dmg, so this is the piece's
    // file. It holds no package, which makes the piece fail after the image is attached.
    const std::string image = Image("Sounds.dmg", {{"Read Me.txt", "no package here"}});
    Record("", true);

    Perform(record_);
    EXPECT_EQ(record_.GetState(), ProductState::Error);
    EXPECT_FALSE(fs::exists(MountBase())) << "the image is detached";
    // The line names the image of the piece that failed.
    EXPECT_TRUE(log_.HasLine("install", "error", "Error during install of " + image))
        << log_.Text();
}

TEST_F(ComponentCommandTest, AMissingPieceNeedsTheUpdateAgain)
{
    AddPiece("core.zip", true);
    // Neither file exists, but core.zip is up to date, so the missing gone.zip alone decides. One
    // such piece sends the whole product back to UpdateNeeded, as a missing single installer does.
    AddPiece("gone.zip", false);
    Record("", true);
    Perform(record_);
    EXPECT_EQ(record_.GetState(), ProductState::UpdateNeeded);
}

class UninstallCommandTest : public InstallCommandTest
{
protected:
    void Uninstall(const std::string& uninstaller)
    {
        // Init is called directly because Record() sets an installer file and no uninstaller.
        // Perform() then passes UninstallInProgress, the state that makes the thread uninstall
        // instead of install.
        record_.Init({"SKU"}, "", "", uninstaller, ProductState::Unknown, "", "");
        record_.SetSilent(true);
        Perform(record_, ProductState::UninstallInProgress);
    }
};

TEST_F(UninstallCommandTest, TheUninstallerRunsThroughTheHelper)
{
    // The script leaves a file in the sandbox as proof that it ran; echo adds the line break
    // expected below. Its own path contains a space, so the command handed to Uninstall() is put
    // in quotes, and the log repeats it with them.
    const std::string script = kt::InstallListedUninstaller(
        "opt/Product/Uninstall Product.sh", "echo removed > '" + (sandbox_ / "removed") + "'\n");
    Uninstall("\"" + script + "\"");
    EXPECT_EQ(record_.GetState(), ProductState::UninstallComplete) << log_.Text();
    EXPECT_EQ(kt::ReadFile(sandbox_ / "removed"), "removed\n");
    EXPECT_TRUE(log_.HasLine("install", "info", "Open silent uninstaller \"" + script + "\""))
        << log_.Text();
}

TEST_F(UninstallCommandTest, AFailedUninstallEndsInError)
{
    // The script is found and started, so it is its exit status of 4, not a missing file, that
    // makes this an Error.
    Uninstall(kt::InstallListedUninstaller("opt/Product/uninstall.sh", "exit 4\n"));
    EXPECT_EQ(record_.GetState(), ProductState::Error);
}

TEST_F(UninstallCommandTest, RefusedApprovalEndsInErrorWithoutRunningIt)
{
    // Must be set before the uninstall starts, as it replaces the approval granted in SetUp().
    sandbox_.SetApproval("refuse");
    Uninstall(kt::InstallListedUninstaller("opt/Product/uninstall.sh",
                                           "echo removed > '" + (sandbox_ / "removed") + "'\n"));
    EXPECT_EQ(record_.GetState(), ProductState::Error);
    // The same script leaves this file when it is allowed to run, so its absence shows that the
    // refusal came before the start.
    EXPECT_FALSE(fs::exists(sandbox_ / "removed"));
}
}  // namespace
