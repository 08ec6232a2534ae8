// The lines that users and administrators read when an update goes wrong, in
// one table, each as docs/troubleshooting.md shows it: its reasons on
// standard error, the log's own lines, the helper's replies. A word in
// capitals (SKU, URL, REASON, N, ...) is a placeholder that FailureText fills
// in; a reason that wraps another takes it as REASON. A word in capitals that
// is shown as it is (KORVANE_LOG, "check the SKU") must not share an entry
// with a placeholder of its name. A test holds the table and the document to
// each other, so a text changes in both or fails the suite. Any thread: the
// table is constant and nothing here keeps state.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Korvane
{

enum class Failure
{
    // Whole lines on standard error, after the program's name and ": ".
    StartFailed,
    UpdateFailed,
    InstallationFailed,
    NoProductNamed,
    OptionWithoutValue,
    NoDisplay,
    RelaunchImpossible,
    LogFileUnwritable,
    LogLevelUnknown,
    // Why the update cannot start.
    ServerUnreachable,
    CannotConnect,
    NoAnswer,
    ProxyUnusable,
    ProxyFailed,
    ProxyUnreachable,
    ProxyRefusedTunnel,
    ProxyWantsCredentials,
    ProxyRefusedCredentials,
    ThroughProxy,
    AnswerUnusable,
    ErrorStatus,
    ReplyNotJson,
    ReplyTooLong,
    ReplyBeyondBounds,
    ProductNotDescribed,
    ProductNotDescribedAmong,
    DescriptionUnusable,
    MemberMissing,
    MemberNotText,
    MemberNotNumber,
    ComponentsNotList,
    MemberProblemWithValue,
    VersionNotNumber,
    NoUsableDescription,
    DownloadAddressNamesNoFile,
    DownloadFolderUncreatable,
    DownloadFolderUnusable,
    ProductUnknown,
    // Why the download failed.
    GaveUpAfterResumes,
    ConnectionBrokeOff,
    ConnectionBrokeOffShort,
    DownloadBrokeOff,
    TransferTooSlow,
    HeaderTooSlow,
    SizeNotAsDescribed,
    SizeNotAsAnnounced,
    ChecksumMismatch,
    AnnouncedBeyondRecord,
    SentBeyondRecord,
    SizeNotAsRecorded,
    DigestNotAsRecorded,
    DownloadImpossible,
    // Why the release record refused the download before it began.
    RecordUnfetched,
    RecordTooLong,
    RecordUnreadable,
    RecordKeysUnusable,
    RecordForOther,
    RecordSerialLower,
    RecordExpired,
    RecordNotKept,
    // Why the installation failed, with the helper's replies and the package
    // installer's refusal that a reply carries.
    ApprovalRefused,
    HelperNotInstalled,
    HelperSilent,
    HelperAnswered,
    HelperCommandFailed,
    HelperCommandFailedSaying,
    PackageInstallerRefused,
    HelperRefused,
    ReleaseRefused,
    OpeningRefused,
    ImageWithoutPackage,
    ArchiveNotExtracted,
    InstallationStopped,
    // Lines of the log.
    FailureToldToUser,
    FailureWithdrawn,
    HelperAnsweredInLog,
    Count  // the number of entries, not one of them
};

struct FailureEntry
{
    Failure failure;
    const char* text;
};

inline constexpr FailureEntry kFailureTexts[] = {
    {Failure::StartFailed, "cannot start the update of SKU: REASON"},
    {Failure::UpdateFailed, "update of SKU failed: REASON"},
    {Failure::InstallationFailed, "installation of SKU failed: REASON"},
    {Failure::NoProductNamed, "no product named: --product-sku SKU is required"},
    {Failure::OptionWithoutValue, "OPTION needs a value"},
    {Failure::NoDisplay,
     "no display is available; the updater needs a graphical session "
     "(check that DISPLAY names a running X server)."},
    {Failure::RelaunchImpossible, "cannot start the product again: PATH: ERROR"},
    {Failure::LogFileUnwritable,
     "cannot write the log file KORVANE_LOG=PATH: ERROR; going on without a log"},
    {Failure::LogLevelUnknown,
     "KORVANE_LOG_LEVEL=X is not a log level "
     "(debug, info, notice, warning, error, except, assert); logging at info"},

    {Failure::ServerUnreachable,
     "the resources server cannot be reached: REASON (check --server and the network)"},
    {Failure::CannotConnect, "cannot connect to URL: ERROR"},
    {Failure::NoAnswer, "no answer from URL"},
    {Failure::ProxyUnusable, "the proxy that VARIABLE names cannot be used: WHY"},
    {Failure::ProxyFailed,
     "the resources server cannot be reached through the proxy: REASON "
     "(check the proxy and the variable that names it)"},
    {Failure::ProxyUnreachable, "cannot connect to the proxy PROXY that VARIABLE names: ERROR"},
    {Failure::ProxyRefusedTunnel,
     "the proxy PROXY that VARIABLE names did not connect to URL: WHY"},
    {Failure::ProxyWantsCredentials,
     "the proxy PROXY that VARIABLE names wants a user name and password (407)"},
    {Failure::ProxyRefusedCredentials,
     "the proxy PROXY that VARIABLE names refused its user name and password (407)"},
    {Failure::ThroughProxy, "REASON (through the proxy PROXY that VARIABLE names)"},
    {Failure::AnswerUnusable,
     "the resources server's answer cannot be used: REASON (check --server)"},
    {Failure::ErrorStatus, "URL answered STATUS REASON"},
    {Failure::ReplyNotJson, "URL: its reply is not JSON (WHAT at line N)"},
    {Failure::ReplyTooLong, "the answer of URL is longer than the N bytes it may have"},
    {Failure::ReplyBeyondBounds, "URL: its reply is beyond what a reply may hold (WHAT)"},
    {Failure::ProductNotDescribed,
     "the resources server does not describe the product PRODUCT (URL); "
     "check the SKU, which is case-sensitive"},
    {Failure::ProductNotDescribedAmong,
     "the resources server does not describe the product PRODUCT (URL); "
     "check the SKU, which is case-sensitive; its answer names NAMES"},
    {Failure::DescriptionUnusable, "the server's description of it cannot be used: REASON"},
    {Failure::MemberMissing, "the member \"X\" is missing"},
    {Failure::MemberNotText, "member \"X\" is not a text"},
    {Failure::MemberNotNumber, "conversion of data to type \"uint64_t\" failed"},
    {Failure::ComponentsNotList, "member \"components\" is not a list"},
    {Failure::MemberProblemWithValue, "PROBLEM: VALUE"},
    {Failure::VersionNotNumber, "\"version\" does not begin with a number"},
    {Failure::NoUsableDescription, "the server gave no usable description of it"},
    {Failure::DownloadAddressNamesNoFile,
     "its download address names no file: URL (check \"permalink\" in the server's description)"},
    {Failure::DownloadFolderUncreatable, "Can't create download dir '\"DIR\"': ERROR"},
    {Failure::DownloadFolderUnusable, "Can't use download dir \"DIR\": WHY"},
    {Failure::ProductUnknown, "the update manager does not know the product"},

    {Failure::GaveUpAfterResumes, "REASON (after N resumed attempts)"},
    {Failure::ConnectionBrokeOff, "the connection to URL broke off after N bytes of its answer"},
    {Failure::ConnectionBrokeOffShort,
     "the connection to URL broke off after N bytes of its answer (M announced)"},
    {Failure::DownloadBrokeOff, "the connection to URL broke off after N bytes"},
    {Failure::TransferTooSlow, "URL: slower than N bytes/s for S s"},
    {Failure::HeaderTooSlow, "URL: no response header within S s"},
    {Failure::SizeNotAsDescribed,
     "the downloaded file PATH from URL has N bytes where M were described (\"size\")"},
    {Failure::SizeNotAsAnnounced,
     "the downloaded file PATH from URL has N bytes where M were announced by the server"},
    {Failure::ChecksumMismatch,
     "the downloaded file PATH from URL has the MD5 checksum X where the description says Y"},
    {Failure::AnnouncedBeyondRecord,
     "URL announces M bytes, more than the N bytes the release record gives"},
    {Failure::SentBeyondRecord, "URL sent more than the N bytes the release record gives"},
    {Failure::SizeNotAsRecorded,
     "the downloaded file PATH from URL has N bytes, not M as its release record says"},
    {Failure::DigestNotAsRecorded,
     "the downloaded file PATH from URL has SHA-256 X, not Y as its release record says"},
    {Failure::DownloadImpossible, "cannot download URL to PATH: ERROR"},

    {Failure::RecordUnfetched, "the release record cannot be fetched: REASON"},
    {Failure::RecordTooLong, "the release record URL is longer than the N bytes it may have"},
    {Failure::RecordUnreadable, "SKU S: the release record URL WHY"},
    {Failure::RecordKeysUnusable, "SKU S: the updater carries no usable trusted keys (ERROR)"},
    {Failure::RecordForOther, "the release record is for SKU X, version W, not for product S, version V"},
    {Failure::RecordSerialLower,
     "the release record of SKU S, version V has serial N, lower than serial M of the installed "
     "release: an older record was replayed"},
    {Failure::RecordExpired,
     "the release record of SKU S, version V expired at TIME (this machine's clock says NOW, "
     "allowing N s of skew): the maker must sign it again (korvane-release refresh)"},
    {Failure::RecordNotKept, "the release record cannot be kept: ERROR"},

    {Failure::ApprovalRefused,
     "an administrator's approval to install the privileged helper was refused"},
    {Failure::HelperNotInstalled,
     "the privileged helper could not be installed (its own lines are in the system log)"},
    {Failure::HelperSilent, "the privileged helper did not answer (error N)"},
    {Failure::HelperAnswered, "the privileged helper answered: REPLY"},
    {Failure::HelperCommandFailed, "failed with status N"},
    {Failure::HelperCommandFailedSaying, "failed with status N: LINE"},
    {Failure::PackageInstallerRefused, "installer: The install failed (WHY)"},
    {Failure::HelperRefused, "refused: REASON"},
    {Failure::ReleaseRefused, "Refused to install PATH (REASON)"},
    {Failure::OpeningRefused, "Launch Installer opened nothing: REASON"},
    {Failure::ImageWithoutPackage, "the disk image PATH holds no package (.pkg)"},
    {Failure::ArchiveNotExtracted, "the archive PATH could not be extracted"},
    {Failure::InstallationStopped, "the installation stopped: ERROR"},

    {Failure::FailureToldToUser, "Failure told to the user: REASON"},
    {Failure::FailureWithdrawn, "Failure withdrawn, the update completed after all: REASON"},
    {Failure::HelperAnsweredInLog, "The privileged helper answered: REPLY"},
};

// Entry i must be Failure i, so that a failure finds its text by its number.
constexpr bool FailureTextsInOrder()
{
    constexpr size_t count = static_cast<size_t>(Failure::Count);
    if (sizeof(kFailureTexts) / sizeof(kFailureTexts[0]) != count)
        return false;
    for (size_t i = 0; i < count; ++i)
        if (kFailureTexts[i].failure != static_cast<Failure>(i))
            return false;
    return true;
}
static_assert(FailureTextsInOrder(), "kFailureTexts must hold every Failure once, in order");

// The entry's text with its placeholders, as the document shows it.
constexpr const char* FailureTemplate(Failure failure)
{
    return kFailureTexts[static_cast<size_t>(failure)].text;
}

// A run of a text: a placeholder, or words that are shown as they are.
struct FailurePiece
{
    std::string text;
    bool placeholder;
};

// text cut into placeholders (words of capitals, digits and '_' that begin
// with a capital) and the literal runs between them.
std::vector<FailurePiece> FailurePieces(std::string_view text);

// Values for placeholders, by name: {{"SKU", sku}, {"REASON", reason}}.
using FailureValues = std::initializer_list<std::pair<std::string_view, std::string>>;

// The entry's text with every placeholder that values names replaced by its
// value, in one pass, so that a value is never searched for placeholders.
// Words that values does not name stay as they are ("KORVANE_LOG", the
// "X server"), and a name that the text does not hold changes nothing.
std::string FailureText(Failure failure, FailureValues values = {});

}  // namespace Korvane
