// Staging a delta release (packages/DeltaManifest.h) against what the
// product's receipt says is installed, into a PayloadInstallation's tree, so
// that the installation then checks, moves and journals it as it does a full
// package. Nothing of the target is written here: every path the delta
// changes must hold what the receipt recorded (a file by its SHA-256, a link
// by its text), and every path it leaves unchanged what the receipt recorded
// it as (a file, or that link); a patch's old file is read from the target
// without following links, checked against the receipt and patched into the
// tree through the bounded decoder (FilePatch.h, at most its window and the
// old file in memory), and every file the delta makes, patched or whole,
// must have the size and SHA-256 its manifest states. Unchanged files are
// neither read nor rewritten: they stay where they are, and the receipt
// lists them as before. Patched files take room from the installation's
// budget as extracted ones do, so a delta never takes more disk than the
// full package would. Single-threaded; the caller owns the installation,
// the manifest and the receipt, which outlive the object.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "packages/DeltaManifest.h"
#include "packages/PackageReceipt.h"
#include "packages/PayloadRules.h"
#include "standins/PayloadInstallation.h"

namespace Korvane::Tools
{

class DeltaStaging
{
public:
    // installed is the product's receipt, of the version the delta applies to.
    DeltaStaging(PayloadInstallation& installation, const Packages::DeltaManifest& delta,
                 const Packages::PackageReceipt& installed);

    // Starts the installation's tree, checks the target against the receipt
    // and stages every entry of the delta (a descriptor the readers rewind).
    // False with the reason, which names the path: "\"PATH\" is not the file
    // version W installed: its SHA-256 is X, not Y", "\"PATH\": its patch does
    // not apply: ...", and the like.
    bool Stage(int package, std::string& error);

    // The installed links that the delta leaves as they are, for the
    // installation's check of where links lead.
    Packages::PayloadLinks UnchangedLinks() const;

    // After Stage: the new receipt's files and links, the unchanged ones as
    // the receipt recorded them and the changed ones as staged, in byte
    // order of their paths, as korvane-release orders a package's entries.
    std::vector<Packages::ReceiptEntry> ReceiptEntries() const;

    // What the delta removes, as the receipt recorded it.
    const std::vector<Packages::ReceiptEntry>& Removed() const { return removed_; }

private:
    bool CheckInstalled(std::string& error);
    bool StagePatch(archive* reader, archive_entry* entry, const Packages::DeltaChange& change,
                    std::string& error);
    bool CheckWholeFile(const Packages::DeltaChange& change, std::string& error) const;
    std::string NotInstalled(const Packages::ReceiptEntry& recorded, const std::string& how) const;

    PayloadInstallation& installation_;
    const Packages::DeltaManifest& delta_;
    const Packages::PackageReceipt& installed_;
    std::map<std::string, const Packages::ReceiptEntry*> recorded_;  // by path
    std::vector<Packages::ReceiptEntry> removed_;
};

}  // namespace Korvane::Tools
