// The whole program against a server that answers with genuine but stale,
// foreign or forged release records: every refusal happens before a byte of
// the image is asked for, ends with "Update failed." and the relaunch with
// --disable-auto-update, one line on standard error that names the SKU, what
// was expected and what came, and the target and download folder unchanged.
// Each attack has a control that installs.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <regex>

#include "WholeProgramFixture.h"
#include "packages/PackageReceipt.h"
#include "packages/ReleaseRecord.h"
#include "platform/SystemPaths.h"
#include "support/FailurePatterns.h"
#include "support/PackageSignatures.h"

namespace Korvane::Test
{
namespace
{

namespace fs = boost::filesystem;

class ReleaseRecordAttackTest : public WholeProgramFixture
{
protected:
    // What the server answers at the record's address from now on.
    void ServeRecord(const std::string& sku, const std::string& text)
    {
        WriteFile(RecordFile(sku), text);
    }

    std::string RecordFile(const std::string& sku) const
    {
        return catalog.Folder() + "/soft/" + sku + Packages::kReleaseRecordSuffix;
    }

    // A release of version installed with a record of serial, as the
    // package installer leaves its receipt.
    static void Installed(const std::string& sku, const std::string& version, uint64_t serial)
    {
        Packages::PackageReceipt receipt;
        receipt.sku = sku;
        receipt.version = version;
        receipt.releaseSerial = serial;
        fs::create_directories(Platform::ReceiptsFolder());
        WriteFile(Packages::ReceiptPath(Platform::ReceiptsFolder(), sku),
                  Packages::FormatPackageReceipt(receipt));
    }

    size_t ImageRequests(const std::string& installer) const
    {
        size_t count = 0;
        for (const auto& request : server->Requests())
            count += request.uri == "/files/" + installer ? 1 : 0;
        return count;
    }

    // The run refused the release before its image: the outcome every
    // attack must have.
    void ExpectRefusedBeforeTheImage(const ProcessResult& run, const std::string& sku,
                                     const std::string& installer, const std::string& reason)
    {
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(Relaunched(), ExpectedRelaunch(false));
        EXPECT_EQ(ImageRequests(installer), 0u);
        EXPECT_FALSE(fs::exists(Platform::InstallTarget() + "/" + PayloadPath(sku)));
        EXPECT_FALSE(InDownloadFolder(installer));
        const std::string& errors = run.err;
        EXPECT_TRUE(std::regex_match(
            errors, std::regex("updater: " +
                               FailurePattern(Failure::UpdateFailed,
                                              {{"SKU", sku}, {"REASON", reason}}) +
                               "\n")))
            << errors;
    }
};

std::string Escaped(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

struct Attack
{
    const char* what;
    std::string sku;
    CatalogProduct::Record record;
    PackageSigning signing;
    std::string reason;  // a pattern
    Environment environment;
};

// One product per attack, each with a record that one thing is wrong with;
// the control beside them differs only in being right.
TEST_F(ReleaseRecordAttackTest, StaleForeignAndForgedRecordsAreRefusedBeforeTheImage)
{
    sandbox.SetApproval("grant");
    const std::string record = R"(the release record http://127\.0\.0\.1:\d+/files/)";
    const std::vector<Attack> attacks = {
        {"a record past its expiry", "E2eExpired", {"", "", 1, -3600}, PackageSigning::Development,
         R"(the release record of SKU E2eExpired, version 1\.2\.3 expired at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )"
         R"(\(this machine's clock says [0-9TZ:-]+, allowing 300 s of skew\): the maker must sign it )"
         R"(again \(korvane-release refresh\))",
         {}},
        {"an expiry past a shortened skew", "E2eSkew", {"", "", 1, -120}, PackageSigning::Development,
         R"(the release record of SKU E2eSkew, version 1\.2\.3 expired at .+, allowing 60 s of skew\): .+)",
         {{"KORVANE_CLOCK_SKEW_SECONDS", "60"}}},
        {"a record of another SKU", "E2eForeign", {"E2eOther", "", 1, 3600},
         PackageSigning::Development,
         R"(the release record is for SKU E2eOther, version 1\.2\.3, not for product E2eForeign, )"
         R"(version 1\.2\.3)",
         {}},
        {"a record of another release", "E2eMixed", {"", "1.2.2", 1, 3600},
         PackageSigning::Development,
         R"(the release record is for SKU E2eMixed, version 1\.2\.2, not for product E2eMixed, )"
         R"(version 1\.2\.3)",
         {}},
        {"a key the updater does not carry", "E2eOtherKey", {}, PackageSigning::OtherKey,
         "SKU E2eOtherKey: " + record + R"(E2eOtherKey_1_2_3\.dmg\.release is not signed by a trusted key)",
         {}},
        {"no record at all", "E2eNoRecord", {}, PackageSigning::Unsigned,
         R"(the release record cannot be fetched: .*E2eNoRecord_1_2_3\.dmg\.release.*404.*)", {}},
        {"an older record replayed after a newer release", "E2eReplayed", {"", "", 4, 3600},
         PackageSigning::Development,
         R"(the release record of SKU E2eReplayed, version 1\.2\.3 has serial 4, lower than )"
         R"(serial 5 of the installed release: an older record was replayed)",
         {}},
    };
    Installed("E2eReplayed", "1.2.3", 5);
    std::map<std::string, std::string> installers;
    for (const Attack& attack : attacks)
    {
        auto product = Product(attack.sku);
        product.record = attack.record;
        product.signing = attack.signing;
        installers[attack.sku] = AddProduct(product);
    }
    auto control = Product("E2eRecordControl");
    control.record.expiresIn = -120;  // within the default skew
    AddProduct(control);
    Installed("E2eRecordControl", "1.2.3", 1);  // the same serial passes
    StartServer();

    for (const Attack& attack : attacks)
    {
        SCOPED_TRACE(attack.what);
        const auto run = RunUpdater(UpdaterPath(), UpdaterArguments(attack.sku, server->BaseUrl()),
                                    attack.environment);
        ExpectRefusedBeforeTheImage(run, attack.sku, installers[attack.sku], attack.reason);
    }
    const auto run =
        RunUpdater(UpdaterPath(), UpdaterArguments("E2eRecordControl", server->BaseUrl()));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(Relaunched(), ExpectedRelaunch(true));
    EXPECT_EQ(InstalledPayload("E2eRecordControl"), PayloadContent("E2eRecordControl", "1.2.3"));
}

struct ImageAttack
{
    const char* what;
    std::string sku;
    std::string change;  // "byte", "longer", or empty: the image as signed
    std::vector<std::string> faults;  // "KIND[=N][:COUNT]" for the image
    Environment environment;
    std::string reason;  // a pattern
};

// The record is genuine; what comes as the image is not what it vouches for.
// The download fails before anything is attached, and nothing of the image
// stays in the download folder.
TEST_F(ReleaseRecordAttackTest, AnImageThatIsNotTheRecordedOneFailsItsDownload)
{
    sandbox.SetApproval("grant");
    const std::string file = R"(the downloaded file .+ from http://127\.0\.0\.1:\d+/files/)";
    const std::string url = R"(http://127\.0\.0\.1:\d+/files/)";
    const std::vector<ImageAttack> attacks = {
        {"one byte changed", "E2eByteChanged", "byte", {}, {},
         file + R"(E2eByteChanged_1_2_3\.dmg has SHA-256 [0-9a-f]{64}, not [0-9a-f]{64} as its )"
                R"(release record says)"},
        {"one byte longer", "E2eLonger", "longer", {}, {},
         url + R"(E2eLonger_1_2_3\.dmg announces \d+ bytes, more than the \d+ bytes the release )"
               R"(record gives)"},
        {"an endless image", "E2eEndless", "", {"endless:0"}, {},
         url + R"(E2eEndless_1_2_3\.dmg sent more than the \d+ bytes the release record gives)"},
        {"a drip of one byte a second", "E2eDrip", "", {"drip=1000:0"},
         {{"KORVANE_TRANSFER_RATE_WINDOW", "2"}},
         url + R"(E2eDrip_1_2_3\.dmg: slower than 1024 bytes/s for 2 s \(after 5 resumed attempts\))"},
        {"a slow transfer above the minimum rate (control)", "E2eSlowButFine", "",
         {"throttle=200000:0"}, {{"KORVANE_TRANSFER_RATE_WINDOW", "2"}}, ""},
    };
    ServerOptions options;
    std::map<std::string, std::string> installers;
    for (const ImageAttack& attack : attacks)
    {
        auto product = Product(attack.sku);
        product.paddingBytes = 256 * 1024;
        const std::string installer = AddProduct(product);
        installers[attack.sku] = installer;
        const std::string image = catalog.Folder() + "/files/" + installer;
        std::string bytes = ReadFile(image);
        if (attack.change == "byte")
            bytes[bytes.size() - 1000] ^= 0x01;
        if (attack.change == "longer")
            bytes += '\0';
        WriteFile(image, bytes);
        for (const std::string& fault : attack.faults)
            options.faults.push_back(installer + ":" + fault);
    }
    StartServer(options);

    for (const ImageAttack& attack : attacks)
    {
        SCOPED_TRACE(attack.what);
        const auto run = RunUpdater(UpdaterPath(), UpdaterArguments(attack.sku, server->BaseUrl()),
                                    attack.environment);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        // A broken connection keeps what came for the next run to resume;
        // a file that failed its checks is removed.
        const bool interrupted = attack.sku == "E2eDrip";
        EXPECT_EQ(InDownloadFolder(installers[attack.sku]), interrupted);
        if (attack.reason.empty())
        {
            EXPECT_EQ(Relaunched(), ExpectedRelaunch(true)) << run.err;
            EXPECT_EQ(InstalledPayload(attack.sku), PayloadContent(attack.sku, "1.2.3"));
            continue;
        }
        EXPECT_EQ(Relaunched(), ExpectedRelaunch(false));
        EXPECT_FALSE(fs::exists(Platform::InstallTarget() + "/" + PayloadPath(attack.sku)));
        EXPECT_TRUE(std::regex_match(
            run.err, std::regex("updater: " +
                                FailurePattern(Failure::UpdateFailed,
                                               {{"SKU", attack.sku}, {"REASON", attack.reason}}) +
                                "\n")))
            << run.err;
    }
}

// The same record with the first digit of its signature changed.
std::string OneSignatureDigitChanged(std::string record)
{
    const std::string member = "\"signature\": \"";
    const size_t at = record.find(member) + member.size();
    record[at] = record[at] == 'f' ? '0' : 'f';
    return record;
}

struct BadRecord
{
    const char* what;
    std::string text;
    std::string reason;  // after "the release record URL "
};

// What a broken or hostile server may put where the record belongs.
TEST_F(ReleaseRecordAttackTest, ARecordThatIsNotOneIsRefusedNamingTheField)
{
    sandbox.SetApproval("grant");
    const std::string installer = AddProduct(Product("E2eBadRecord"));
    StartServer();
    const std::string genuine = ReadFile(RecordFile("E2eBadRecord"));
    Packages::ReleaseRecord unexpiring;
    std::string error;
    ASSERT_TRUE(Packages::ParseReleaseRecord(genuine, unexpiring, error)) << error;
    const std::vector<BadRecord> cases = {
        {"not JSON", "<html>maintenance</html>", R"(is not JSON \(.+\))"},
        {"too large", genuine + std::string(Packages::kMaxReleaseRecordBytes, ' '),
         R"(is longer than the 65536 bytes it may have)"},
        {"no signature", "{\"signed\": \"{}\"}", R"(has no "signature" member)"},
        {"signed wrongly", OneSignatureDigitChanged(genuine), R"(is not signed by a trusted key)"},
    };
    for (const BadRecord& bad : cases)
    {
        SCOPED_TRACE(bad.what);
        ServeRecord("E2eBadRecord", bad.text);
        const auto run =
            RunUpdater(UpdaterPath(), UpdaterArguments("E2eBadRecord", server->BaseUrl()));
        const std::string prefix =
            bad.what == std::string("too large")
                ? R"(the release record http://127\.0\.0\.1:\d+/files/)" + Escaped(installer) +
                      R"(\.release )"
                : R"(SKU E2eBadRecord: the release record http://127\.0\.0\.1:\d+/files/)" +
                      Escaped(installer) + R"(\.release )";
        ExpectRefusedBeforeTheImage(run, "E2eBadRecord", installer, prefix + bad.reason);
    }
    ServeRecord("E2eBadRecord", genuine);
    const auto run = RunUpdater(UpdaterPath(), UpdaterArguments("E2eBadRecord", server->BaseUrl()));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(InstalledPayload("E2eBadRecord"), PayloadContent("E2eBadRecord", "1.2.3"));
}

}  // namespace
}  // namespace Korvane::Test
