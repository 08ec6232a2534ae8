// Stand-in for "installer -verboseR -target TARGET -pkg PACKAGE -release
// RECORD", which root runs through the helper. A package is a tar archive
// whose first entry is a manifest (the product's SKU, its version, its
// uninstallers) and whose other entries are payload paths relative to the
// target; RECORD is the release record the maker signed for it. Root trusts
// only what the maker signed, bound to what it releases:
//  - the package and the record are opened with the rights of the client
//    the helper names (KORVANE_CLIENT_UID), so root never reads what that
//    user could not;
//  - the record must carry the Ed25519 signature of one of the keys the
//    helper's configuration names and must not have expired by root's clock
//    (beyond "clock_skew_seconds");
//  - the package must have the size of the record's package or of one of
//    the record's deltas, checked before anything is copied; it is then
//    copied once, bounded in size, into a private staging folder beside
//    this program, its SHA-256 computed on the way, and its size and digest
//    must be those of the record's package or of one of its deltas before
//    anything is read from the copy: that, and nothing the package says of
//    itself, makes it a full package or a delta;
//  - the copy and every byte extracted are taken first from one budget that
//    all running installers share (SpaceBudget), so together they neither
//    pass "max_package_bytes" nor eat into "free_space_reserve_bytes";
//  - under the receipts' lock, the manifest must name the record's SKU and
//    version, the record's serial must not be lower than the SKU's receipt's
//    (a replayed older record), and a version lower than the receipt's is
//    refused (the same version is a repair);
//  - the payload is installed all or nothing (PayloadInstallation), files
//    the new version dropped are removed, and the receipt, with the
//    record's serial, is written last;
//  - a delta's manifest must name the record's SKU and version and the
//    version the record lists the delta from, and the SKU's receipt must be
//    of that very version; the delta is staged against the receipt
//    (DeltaStaging), refused whole when any file it touches is not as the
//    receipt recorded it (the updater then takes the full package), and
//    then installed as a full package is, its receipt listing the unchanged
//    files as before.
// No step holds more of the package in memory than a fixed buffer. Every
// refusal is one line on standard error, naming the SKU, what was expected
// and what came, and exit status 1.
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "basictools/Descriptor.h"
#include "basictools/FailureTexts.h"
#include "packages/DeltaManifest.h"
#include "packages/PackageFiles.h"
#include "packages/PackageManifest.h"
#include "packages/PackageReceipt.h"
#include "packages/PackageSignature.h"
#include "packages/ReleaseCheck.h"
#include "packages/ReleaseRecord.h"
#include "platform/HelperConfiguration.h"
#include "platform/SystemPaths.h"
#include "standins/DeltaStaging.h"
#include "standins/PackageStaging.h"
#include "standins/PayloadInstallation.h"
#include "standins/ReceiptStore.h"
#include "standins/SpaceBudget.h"

namespace
{
namespace fs = boost::filesystem;
using namespace Korvane;

static_assert(Platform::HelperConfiguration::kDefaultClockSkewSeconds ==
                  Packages::kDefaultClockSkewSeconds,
              "root allows the skew that the release records allow by default");

struct Options
{
    std::string target;
    std::string package;
    std::string record;
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "-verboseR" || option == "-verbose")
            continue;
        if (i + 1 >= argc)
            return false;
        if (option == "-target")
            options.target = argv[++i];
        else if (option == "-pkg")
            options.package = argv[++i];
        else if (option == "-release")
            options.record = argv[++i];
        else
            return false;
    }
    return !options.target.empty() && !options.package.empty() && !options.record.empty();
}

int Fail(const std::string& reason)
{
    std::cerr << FailureText(Failure::PackageInstallerRefused, {{"WHY", reason}}) << std::endl;
    return 1;
}

// The folder this program lies in: the helper's home it was copied into by
// blessing, or the Debian package's programs folder.
std::string OwnFolder()
{
    boost::system::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

// Keys that someone else could rewrite would make their signatures trusted.
bool IsPrivateToThisUser(const std::string& path)
{
    struct stat status
    {
    };
    return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           status.st_uid == geteuid() && (status.st_mode & 022) == 0;
}

bool LoadConfiguration(const std::string& home, Platform::HelperConfiguration& configuration,
                       Packages::TrustedKeys& keys, std::string& error)
{
    const std::string configurationPath = home + "/" + Platform::kHelperConfigurationFileName;
    if (!Platform::ReadHelperConfiguration(configurationPath, configuration) ||
        configuration.packagePublicKeys.empty())
    {
        error = "no trusted package keys are configured in " + configurationPath;
        return false;
    }
    if (!IsPrivateToThisUser(configuration.packagePublicKeys))
    {
        error = "the trusted keys " + configuration.packagePublicKeys +
                " are not a file that only this user may change";
        return false;
    }
    return keys.Load(configuration.packagePublicKeys, error);
}

// The client the helper runs this installation for, by the helper's word in
// the environment it built; none when root runs the installer itself.
bool ClientUid(uid_t& uid)
{
    const char* text = std::getenv("KORVANE_CLIENT_UID");
    if (!text || !*text)
        return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value > 0xfffffffful)
        return false;
    uid = static_cast<uid_t>(value);
    return true;
}

// While it lives, files are opened with the client's rights: its uid, its
// primary and supplementary groups as the file system sees them.
class ClientRights
{
public:
    bool Assume(uid_t uid, std::string& error)
    {
        const passwd* user = getpwuid(uid);
        const gid_t gid = user ? user->pw_gid : static_cast<gid_t>(uid);
        int count = 64;
        std::vector<gid_t> groups(static_cast<size_t>(count));
        if (user && getgrouplist(user->pw_name, gid, groups.data(), &count) < 0)
        {
            groups.resize(static_cast<size_t>(count));
            getgrouplist(user->pw_name, gid, groups.data(), &count);
        }
        groups.resize(user ? static_cast<size_t>(count) : 0);
        if (!user)
            groups.push_back(gid);
        saved_.resize(static_cast<size_t>(getgroups(0, nullptr)));
        getgroups(static_cast<int>(saved_.size()), saved_.data());
        if (setgroups(groups.size(), groups.data()) != 0)
        {
            error = "cannot take the client's groups";
            return false;
        }
        assumed_ = true;
        setfsgid(gid);
        setfsuid(uid);
        if (static_cast<uid_t>(setfsuid(uid)) != uid)
        {
            error = "cannot take the client's rights";
            return false;
        }
        return true;
    }

    ~ClientRights()
    {
        if (!assumed_)
            return;
        setfsuid(geteuid());
        setfsgid(getegid());
        setgroups(saved_.size(), saved_.data());
    }

private:
    bool assumed_ = false;
    std::vector<gid_t> saved_;
};

// The package opened and the record read with the client's rights when the
// helper names a client.
bool OpenAsClient(const Options& options, Descriptor& package, std::string& recordText,
                  std::string& error)
{
    ClientRights rights;
    uid_t uid = 0;
    if (ClientUid(uid) && geteuid() == 0 && uid != 0 && !rights.Assume(uid, error))
        return false;
    if (!Packages::ReadReleaseRecordFile(options.record, recordText, error))
        return false;
    package.Reset(Packages::OpenRegularFile(options.package, error));
    return package.Valid();
}

std::string Described(const Packages::PackageManifest& manifest)
{
    return "SKU " + manifest.sku + ", version " + manifest.version;
}

std::string Described(const Packages::ReleaseRecord& record)
{
    return "SKU " + record.sku + ", version " + record.version;
}

// What the release record says is what root checks the package against.
struct RecordCheck
{
    Packages::ReleaseRecord record;
    int64_t now = 0;
    int64_t clockSkewSeconds = 0;
};

// The signed record of options.record, read against the helper's keys, and
// not expired: checked before a byte of the package is copied.
bool ReadRecord(const Options& options, const std::string& text, const Packages::TrustedKeys& keys,
                RecordCheck& check, std::string& reason)
{
    std::string why;
    if (!Packages::ReadReleaseRecord(text, keys, check.record, why))
    {
        reason = "the release record " + options.record + " " + why;
        return false;
    }
    const Packages::RecordExpectation unexpired{check.record.sku, check.record.version, check.now,
                                                check.clockSkewSeconds, 0};
    return Packages::CheckReleaseRecord(check.record, unexpired, reason);
}

std::string Bytes(uint64_t count)
{
    return std::to_string(count) + " bytes";
}

// The package is the record's package or one of its deltas by its size
// before it is copied, and by its SHA-256 once it is, before anything reads
// the copy.
bool SizeIsTheRecords(const Options& options, int package, const Packages::ReleaseRecord& record,
                      int64_t& recordedSize, std::string& reason)
{
    struct stat status
    {
    };
    if (fstat(package, &status) != 0)
    {
        reason = "cannot examine the package: " + std::string(std::strerror(errno));
        return false;
    }
    // The copy is then bounded by the size the record gives, never by a
    // second look at the client's file.
    recordedSize = status.st_size;
    if (status.st_size == record.package.size)
        return true;
    for (const auto& delta : record.deltas)
        if (status.st_size == delta.file.size)
            return true;
    reason = Described(record) + ": the package " + options.package + " is " +
             Bytes(static_cast<uint64_t>(status.st_size)) + ", not the " +
             Bytes(static_cast<uint64_t>(record.package.size)) + " of its release record" +
             (record.deltas.empty() ? "" : " nor the size of a delta it lists");
    return false;
}

// Which of the record's files the staged copy is: the full package (delta
// null) or one of the deltas. A delta is told from a full package by the
// record alone, which the maker signed, never by anything in the package.
bool IdentifyPackage(const Tools::StagedPackage& package, const Packages::ReleaseRecord& record,
                     const Packages::ReleaseDelta*& delta, std::string& reason)
{
    const auto isThe = [&](const Packages::ReleaseFile& file)
    {
        return static_cast<int64_t>(package.Size()) == file.size &&
               package.Sha256() == file.sha256;
    };
    delta = nullptr;
    if (isThe(record.package))
        return true;
    for (const auto& offered : record.deltas)
    {
        if (!isThe(offered.file))
            continue;
        delta = &offered;
        return true;
    }
    // What the record says of a file of this size.
    std::string expected = record.package.sha256;
    std::string which;
    for (const auto& offered : record.deltas)
    {
        if (static_cast<int64_t>(package.Size()) == record.package.size ||
            static_cast<int64_t>(package.Size()) != offered.file.size)
            continue;
        expected = offered.file.sha256;
        which = " of its delta from " + offered.from;
        break;
    }
    reason = Described(record) + ": the package's SHA-256 is " + package.Sha256() + " (" +
             Bytes(package.Size()) + "), not " + expected + " as its release record says" + which;
    return false;
}

// Every file and link that the receipts of other products list, by path:
// a file has one owner, as with the platform's package managers.
std::map<std::string, std::string> OtherProductsFiles(const std::string& folder,
                                                      const std::string& sku)
{
    std::map<std::string, std::string> owners;
    for (const std::string& other : Packages::ReceiptSkus(folder))
    {
        Packages::PackageReceipt receipt;
        std::string ignored;
        if (other == sku ||
            !Packages::ReadReceipt(folder, other, receipt, ignored, static_cast<long>(geteuid())))
            continue;
        for (const auto& file : receipt.files)
            owners.emplace(file.path, other);
    }
    return owners;
}

// The payload is staged in full and checked before the first file changes.
// A delta (when not null) is staged against the receipt of the version it
// applies to, and the manifest is its release's.
bool InstallPayload(const Options& options, Tools::SpaceBudget& budget,
                    const Tools::StagedPackage& package, const Packages::PackageManifest& manifest,
                    const Packages::DeltaManifest* delta, const RecordCheck& check,
                    std::string& reason)
{
    const std::string described =
        Described(manifest) + (delta ? " from " + delta->appliesTo : std::string());
    Tools::ReceiptStore receipts;
    const std::string receiptsFolder = Platform::ReceiptsFolder();
    if (!receipts.OpenAndLock(receiptsFolder, reason))
        return false;
    Packages::PackageReceipt previous;
    std::string receiptError;
    const bool hadReceipt =
        Packages::ReadReceipt(receiptsFolder, manifest.sku, previous, receiptError);
    if (!hadReceipt && !receiptError.empty())
    {
        reason = described + ": " + receiptError;
        return false;
    }
    // The record names what the manifest must say, and is not older than the
    // record of what is installed: a genuine record cannot be replayed after
    // a newer one was installed, even for the same version.
    const Packages::RecordExpectation expected{manifest.sku, manifest.version, check.now,
                                               check.clockSkewSeconds,
                                               hadReceipt ? previous.releaseSerial : 0};
    if (!Packages::CheckReleaseRecord(check.record, expected, reason))
    {
        if (delta)
            reason = described + ": " + reason;
        return false;
    }
    // A delta states that what it does not name is as that version has it.
    // Without a receipt there is no version (previous.version is empty).
    if (delta && previous.version != delta->appliesTo)
    {
        reason = described + ": " +
                 (hadReceipt ? "the installed version is " + previous.version
                             : std::string("the product is not installed"));
        return false;
    }
    if (hadReceipt && !Packages::IsNotADowngrade(manifest.version, previous.version, true))
    {
        reason = Described(manifest) + ": lower than the installed version " + previous.version;
        return false;
    }
    Tools::PayloadInstallation installation(options.target, &budget);
    std::optional<Tools::DeltaStaging> deltaStaging;
    if (delta)
        deltaStaging.emplace(installation, *delta, previous);
    Packages::PackageReceipt receipt;
    receipt.sku = manifest.sku;
    receipt.version = manifest.version;
    receipt.releaseSerial = check.record.serial;
    receipt.uninstallers = manifest.uninstallers;
    std::string receiptText;
    // The receipt is settled before the first file moves: one that would not
    // read back would leave files installed that no later version could
    // update or remove.
    const auto settleReceipt = [&]
    {
        receipt.files = delta ? deltaStaging->ReceiptEntries() : installation.ReceiptEntries();
        if (!Packages::FormatReadableReceipt(receipt, receiptText, reason))
            return false;
        // A repair writes the receipt that is already there, which then marks
        // no point of no return: a killed repair is undone, which leaves the
        // product as its receipt describes it.
        const std::string receiptPath = Packages::ReceiptPath(receiptsFolder, manifest.sku);
        std::ifstream current(receiptPath, std::ios::binary);
        const std::string currentText((std::istreambuf_iterator<char>(current)),
                                      std::istreambuf_iterator<char>());
        if (currentText != receiptText)
            installation.SetReceipt(receiptPath, receiptText);
        return true;
    };
    const auto stage = [&]
    {
        if (delta)
            return deltaStaging->Stage(package.File(), reason) &&
                   installation.Check(deltaStaging->UnchangedLinks(), reason);
        return installation.Stage(package.File(), reason) && installation.Check(reason);
    };
    const auto removeDropped = [&]
    {
        if (delta)
            return installation.RemoveEntries(deltaStaging->Removed(), reason);
        return !hadReceipt || installation.RemoveDropped(previous, reason);
    };
    if (!installation.RemoveLeftovers(reason) || !stage() ||
        !installation.CheckOwners(OtherProductsFiles(receiptsFolder, manifest.sku), manifest.sku,
                                  reason) ||
        !settleReceipt() || !installation.MoveIntoPlace(hadReceipt ? &previous : nullptr, reason) ||
        !removeDropped())
    {
        reason = described + ": " + reason;
        return false;
    }
    if (!receipts.Write(receipt.sku, receiptText, reason))
    {
        reason = described + ": " + reason;
        return false;
    }
    installation.Commit();
    for (const auto& [path, keptAs] : installation.Kept())
        std::cerr << "installer: " << described << ": kept the changed file " << path << " as "
                  << keptAs << std::endl;
    return true;
}

// A delta of the record's release: its manifest names the record's SKU and
// version and the version the record lists it from.
int InstallDelta(const Options& options, Tools::SpaceBudget& budget,
                 const Tools::StagedPackage& package, const Packages::ReleaseDelta& offered,
                 const RecordCheck& check)
{
    const std::string described = Described(check.record) + " from " + offered.from;
    Packages::DeltaManifest delta;
    std::string reason;
    if (!Packages::ReadDeltaManifest(package.File(), delta, reason) ||
        !Packages::CheckDeltaAgainstEntries(package.File(), delta, reason))
        return Fail(described + ": " + reason);
    if (delta.appliesTo != offered.from)
        return Fail(described + ": the delta applies to version " + delta.appliesTo);
    std::cout << "installer: Installing " << Described(delta.release) << " from " << delta.appliesTo
              << std::endl;
    if (!InstallPayload(options, budget, package, delta.release, &delta, check, reason))
        return Fail(reason);
    std::cout << "installer: The install was successful." << std::endl;
    return 0;
}

int Install(const Options& options)
{
    const std::string home = Platform::HelperHomeOfInstaller(OwnFolder());
    std::string reason;
    Platform::HelperConfiguration configuration;
    Packages::TrustedKeys keys;
    if (home.empty() || !LoadConfiguration(home, configuration, keys, reason))
        return Fail(reason.empty() ? "cannot find the installer's own folder" : reason);
    RecordCheck check;
    check.now = static_cast<int64_t>(std::time(nullptr));
    check.clockSkewSeconds = configuration.clockSkewSeconds;
    std::string recordText;
    Descriptor original;
    int64_t recordedSize = 0;
    if (!OpenAsClient(options, original, recordText, reason) ||
        !ReadRecord(options, recordText, keys, check, reason) ||
        !SizeIsTheRecords(options, original.Get(), check.record, recordedSize, reason))
        return Fail(reason);
    const std::string staging = home + "/staging";
    Tools::SpaceBudget budget(staging,
                              {configuration.maxPackageBytes, configuration.freeSpaceReserveBytes});
    Tools::StagedPackage package;
    const bool staged =
        Tools::PreparePrivateFolder(staging, reason) &&
        package.Stage(original.Get(), static_cast<uint64_t>(recordedSize), staging, budget, reason);
    original.Reset();
    const Packages::ReleaseDelta* delta = nullptr;
    if (!staged || !IdentifyPackage(package, check.record, delta, reason))
        return Fail(reason);
    if (delta)
        return InstallDelta(options, budget, package, *delta, check);
    Packages::PackageManifest manifest;
    if (!Packages::ReadPackageManifest(package.File(), manifest, reason) ||
        !Packages::CheckManifestAgainstEntries(package.File(), manifest, reason))
        return Fail(reason);
    std::cout << "installer: Installing " << Described(manifest) << std::endl;
    if (!InstallPayload(options, budget, package, manifest, nullptr, check, reason))
        return Fail(reason);
    std::cout << "installer: The install was successful." << std::endl;
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
    {
        std::cerr << "usage: installer [-verboseR] -target TARGET -pkg PACKAGE -release RECORD"
                  << std::endl;
        return 2;
    }
    boost::system::error_code error;
    if (!boost::filesystem::is_directory(options.target, error))
    {
        std::cerr << "installer: no such target " << options.target << std::endl;
        return 1;
    }
    std::cout << "installer: Package name is " << options.package << std::endl;
    std::cout << "installer: Installing at base path " << options.target << std::endl;
    return Install(options);
}
