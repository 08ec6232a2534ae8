/*
 * Turns the JSON manifest of a delta package into a DeltaManifest, writes one back as JSON, and
 * compares it with the entries of the archive that carries it. Parsing reads the shared release
 * members, then the version the delta applies to and the list of changes, and last judges the
 * changes together. The archive side takes two passes with a reader each: ReadDeltaManifest
 * expects the manifest as the first entry, and CheckDeltaAgainstEntries matches the later entries
 * to changes by path or by patch name. The second pass relies on a manifest that has passed the
 * first. Failures return false with the reason in error.
 */
#include "packages/DeltaManifest.h"

#include <archive.h>
#include <archive_entry.h>

#include <boost/property_tree/ptree.hpp>
#include <map>
#include <set>
#include <utility>

#include "basictools/JsonReader.h"
#include "packages/FilePatch.h"
#include "packages/JsonText.h"
#include "packages/ManifestTree.h"
#include "packages/PayloadRules.h"
#include "packages/VersionToNumber.h"

namespace Korvane::Packages
{

namespace
{
using Tree = boost::property_tree::ptree;
using Kind = DeltaChange::Kind;

constexpr size_t kSha256HexDigits = 64;
// Every change is an object of at most seven values; the list and the
// shared members add a few more.
constexpr size_t kMaxDeltaManifestValues = kMaxDeltaChanges * 8 + kMaxUninstallers + 16;

// Serves both directions: ReadOperation looks up the kind by name, DeltaOperationName the name by
// kind. A new kind needs a row here, a case in ReadOperation and its members in
// FormatDeltaManifest.
const struct
{
    Kind kind;
    const char* name;
} kOperations[] = {
    {Kind::Patch, "patch"},
    {Kind::File, "file"},
    {Kind::Link, "link"},
    {Kind::Remove, "remove"},
};

// Upper-case digits are refused, so a digest has one accepted spelling and can be compared as
// plain text.
bool IsSha256Hex(const std::string& text)
{
    if (text.size() != kSha256HexDigits)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Decimal digits only: no sign, no space, no exponent, within 64 bits.
bool ReadWholeNumber(const std::string& text, uint64_t& value)
{
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text is refused
    // unread. Leading zeros count towards the 20 but are otherwise accepted: "007" gives 7.
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. At
        // 1844674407370955161 a next digit of 5 still fits, as (UINT64_MAX - 5) / 10 is that same
        // number; with 6 the quotient is one less and the text is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

std::string Shown(const std::string& path)
{
    return "\"" + ShownEntryName(path) + "\"";
}

// A property tree has no type for objects: a JSON list shows as children with empty keys, a plain
// value as data without children. The first key decides, so an empty object, which looks just like
// an empty string, does not pass.
bool IsObject(const Tree& tree)
{
    return tree.data().empty() && !tree.empty() && !tree.front().first.empty();
}

bool ReadDigest(const Tree& change, const char* name, std::string& digest, std::string& error)
{
    if (!ReadManifestText(change, name, digest, error))
        return false;
    if (IsSha256Hex(digest))
        return true;
    error = std::string("\"") + name + "\" is not 64 lower-case hexadecimal digits";
    return false;
}

// The tree holds a JSON number as text, so the digits are checked here; "-1", "1.5" and "1e3" are
// refused.
bool ReadSize(const Tree& change, uint64_t& size, std::string& error)
{
    std::string text;
    if (!ReadManifestText(change, "size", text, error))
        return false;
    if (ReadWholeNumber(text, size))
        return true;
    error = "\"size\" is not a whole number of bytes";
    return false;
}

// One name directly in the patch folder.
bool IsPatchName(const std::string& entry)
{
    const std::string prefix = std::string(kPatchFolderName) + "/";
    // An entry shorter than the prefix compares as different, so the substr below starts within
    // the text.
    if (entry.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string name = entry.substr(prefix.size());
    // With no further slash and neither "." nor "..", the name stays a direct child of the patch
    // folder. The zero byte is refused because C file functions would end the name there.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && EntryNameFault(entry).empty() &&
           name.size() <= kMaxEntryNameComponentBytes;
}

// Sets the kind and then reads just the members that kind needs, leaving the others of the
// DeltaChange at their defaults. Expects a fresh DeltaChange, as ReadChanges passes; on failure it
// may be half filled.
bool ReadOperation(const Tree& change, DeltaChange& read, std::string& error)
{
    std::string op;
    if (!ReadManifestText(change, "op", op, error))
        return false;
    for (const auto& operation : kOperations)
    {
        if (op != operation.name)
            continue;
        read.kind = operation.kind;
        switch (operation.kind)
        {
            case Kind::Patch:
                if (!ReadManifestText(change, "patch", read.patch, error))
                    return false;
                if (!IsPatchName(read.patch))
                {
                    error = std::string("\"patch\" is not one name in the folder ") +
                            kPatchFolderName;
                    return false;
                }
                if (!ReadDigest(change, "from_sha256", read.fromSha256, error))
                    return false;
                // A patch describes its result with the same "size" and "sha256" as a whole file,
                // so it goes on into that case. The order of the cases matters here.
                [[fallthrough]];
            case Kind::File:
                return ReadSize(change, read.size, error) &&
                       ReadDigest(change, "sha256", read.sha256, error);
            case Kind::Link:
                if (!ReadManifestText(change, "link", read.link, error))
                    return false;
                if (read.link.empty() || read.link.size() > kMaxEntryNameBytes ||
                    read.link.find('\0') != std::string::npos)
                {
                    error = "\"link\" is not a link's text of 1 to " +
                            std::to_string(kMaxEntryNameBytes) + " bytes";
                    return false;
                }
                return true;
            case Kind::Remove:
                return true;
        }
    }
    // Reached when no row of the table matched, since each case of the switch returns.
    error = "\"op\" is not one of patch, file, link, remove";
    return false;
}

bool ReadChange(const Tree& change, DeltaChange& read, std::string& error)
{
    if (!IsObject(change))
    {
        error = "a change is not an object";
        return false;
    }
    if (!ReadManifestText(change, "path", read.path, error))
    {
        // ReadChange names a change by its path in its messages; without a readable path this
        // general wording has to do.
        error = "a change has " + error;
        return false;
    }
    const std::string which = "the change of " + Shown(read.path) + " ";
    if (!IsNormalPayloadPath(read.path))
    {
        error = which + "has a \"path\" that is not a relative path in normal form";
        return false;
    }
    // The operation is not read yet, so the path is judged as that of a regular file whatever the
    // change does. Where a link leads is judged later, in CheckDeltaAgainstEntries.
    const std::string refusal = PayloadEntryRefusal(read.path, PayloadEntryType::File);
    if (!refusal.empty())
    {
        error = which + "is refused: " + refusal;
        return false;
    }
    if (!ReadOperation(change, read, error))
    {
        error = which + "is not valid: " + error;
        return false;
    }
    return true;
}

// The change that makes a path above this one something other than a
// folder, or removes it; null when there is none.
const DeltaChange* ChangeAbove(const std::string& path,
                               const std::map<std::string, const DeltaChange*>& byPath,
                               std::string& above)
{
    // Tries the leading parts from the shortest on and leaves out the path itself: for "a/b/c" it
    // looks up "a", then "a/b". Whole components are compared, so a change of "a/b" does not block
    // "a/bc".
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
    {
        const auto found = byPath.find(path.substr(0, slash));
        if (found == byPath.end())
            continue;
        // The kind needs no test: a patch or file change leaves a file here, a link change a link
        // and a remove change nothing, so none leaves a folder for the path to lie in.
        above = found->first;
        return found->second;
    }
    return nullptr;
}

std::string LiesBelow(const std::string& what, const std::string& above, const DeltaChange& change)
{
    const char* made = change.kind == Kind::Remove ? "removes"
                       : change.kind == Kind::Link ? "makes a link"
                                                   : "makes a file";
    return what + " lies below " + Shown(above) + ", which the delta " + made;
}

// What the paths of the changes say together: one change a path, one
// change a patch, no change below a path that is not a folder in either
// version, no uninstaller removed or made a link.
bool CheckChangesTogether(const DeltaManifest& manifest, std::string& error)
{
    // The map points into manifest.changes, so that vector must not grow or move while the map is
    // in use.
    std::map<std::string, const DeltaChange*> byPath;
    std::set<std::string> patches;
    for (const auto& change : manifest.changes)
    {
        if (!byPath.emplace(change.path, &change).second)
        {
            error = "two changes name " + Shown(change.path);
            return false;
        }
        // The set is touched for patch changes only, as the other kinds have an empty patch name
        // and would collide with one another. One patch for one change also lets
        // CheckDeltaAgainstEntries find the change from the patch's entry name.
        if (change.kind == Kind::Patch && !patches.insert(change.patch).second)
        {
            error = "two changes name the patch " + Shown(change.patch);
            return false;
        }
    }
    // Needs the finished map, because the blocking change may come later in the list. With "lib/a"
    // as a file and "lib" as a remove, in either order, "lib/a" is reported as lying below "lib",
    // which the delta removes.
    for (const auto& change : manifest.changes)
    {
        std::string above;
        if (const DeltaChange* blocking = ChangeAbove(change.path, byPath, above))
        {
            error = LiesBelow("the change of " + Shown(change.path), above, *blocking);
            return false;
        }
    }
    for (const auto& uninstaller : manifest.release.uninstallers)
    {
        // An uninstaller that no change names passes, as does one that is patched or replaced by a
        // file: it is still a regular file as far as the delta goes.
        const auto found = byPath.find(uninstaller);
        if (found == byPath.end() ||
            (found->second->kind != Kind::Remove && found->second->kind != Kind::Link))
            continue;
        error = "the uninstaller " + Shown(uninstaller) + " is " +
                (found->second->kind == Kind::Remove ? "removed" : "made a link") +
                " by the delta";
        return false;
    }
    return true;
}

bool ReadChanges(const Tree& tree, DeltaManifest& manifest, std::string& error)
{
    const Tree* list = OnlyManifestMember(tree, "changes", error);
    if (!list)
        return false;
    // Children with names mean an object, data means a plain value. An empty list has neither and
    // passes, giving a delta without changes.
    if (!list->data().empty() || (!list->empty() && !list->front().first.empty()))
    {
        error = "\"changes\" is not a list";
        return false;
    }
    // Checked before the loop, so an overlong list is refused before any change is read or stored.
    if (list->size() > kMaxDeltaChanges)
    {
        error = "more than " + std::to_string(kMaxDeltaChanges) + " changes";
        return false;
    }
    for (const auto& [key, item] : *list)
    {
        DeltaChange change;
        if (!ReadChange(item, change, error))
            return false;
        manifest.changes.push_back(std::move(change));
    }
    return true;
}

// Compares against manifest.release.version, so the release members must have been read before.
bool ReadAppliesTo(const Tree& tree, DeltaManifest& manifest, std::string& error)
{
    if (!ReadManifestText(tree, kAppliesToMember, manifest.appliesTo, error))
        return false;
    if (!IsComparableVersion(manifest.appliesTo))
    {
        error = std::string("\"") + kAppliesToMember + "\" is not a version of two to four numbers";
        return false;
    }
    // Versions are compared as numbers, not as text, where "1.10" would sort before "1.9". An
    // equal version is refused too.
    if (VersionToNumber(manifest.appliesTo) >= VersionToNumber(manifest.release.version))
    {
        error = std::string("\"") + kAppliesToMember + "\" " + manifest.appliesTo +
                " is not older than the version " + manifest.release.version + " it makes";
        return false;
    }
    return true;
}

std::string EntryName(archive_entry* entry)
{
    // libarchive returns null when an entry has no name it can give, and a std::string must not be
    // built from null.
    const char* name = archive_entry_pathname(entry);
    return name ? name : "";
}

std::string Damaged(archive* reader)
{
    return "the delta is damaged: " + ArchiveError(reader, "unreadable header");
}

std::string Entry(const std::string& name)
{
    return "entry " + Shown(name) + " ";
}

// Checks one entry after the manifest against the changes; found collects
// the changes whose entry came.
bool CheckEntry(archive_entry* entry, const std::map<std::string, const DeltaChange*>& byPath,
                const std::map<std::string, const DeltaChange*>& byPatch,
                std::set<const DeltaChange*>& found, PayloadLinks& links, std::string& error)
{
    // The name is kept in two forms: PayloadEntryRefusal judges it as the archive spells it, while
    // lookups and messages use the normal form, which is how the manifest writes paths.
    const std::string name = EntryName(entry);
    const std::string normal = NormalEntryName(name);
    const PayloadEntryType type = PayloadTypeOf(entry);
    // Patch entries are sorted out first, since they are found by patch name instead of by
    // installed path and are not subject to the payload rules below.
    if (!normal.empty() && IsPatchEntryName(normal))
    {
        error = EntryNameRefusal(normal);
        if (!error.empty())
            return false;
        const auto change = byPatch.find(normal);
        if (change == byPatch.end())
        {
            error = Entry(normal) + "is in the patch folder, but no change names it";
            return false;
        }
        if (type != PayloadEntryType::File)
        {
            error = Entry(normal) + "is a patch that is not a regular file";
            return false;
        }
        // The change itself is recorded, not the entry's name, so the final search for missing
        // entries works alike for patches, files and links.
        if (!found.insert(change->second).second)
        {
            error = Entry(normal) + "comes twice";
            return false;
        }
        return true;
    }
    error = PayloadEntryRefusal(name, type, LinkTextOf(entry));
    if (!error.empty())
        return false;
    const auto change = byPath.find(normal);
    // Folders need no change to name them and are not recorded in found. They must only not
    // contradict one: a folder at a changed path, or below one, is refused.
    if (type == PayloadEntryType::Folder)
    {
        std::string above;
        if (change != byPath.end())
            error = Entry(normal) + "is a folder, but the delta changes it as a " +
                    DeltaOperationName(change->second->kind);
        else if (const DeltaChange* blocking = ChangeAbove(normal, byPath, above))
            error = LiesBelow("entry " + Shown(normal), above, *blocking);
        return error.empty();
    }
    const Kind wanted = type == PayloadEntryType::Link ? Kind::Link : Kind::File;
    // The kind must match as well as the path. A plain file at the path of a patch change is
    // refused, because that change's content has to come as its patch entry. ChangeAbove is not
    // asked here: the path is a change's own, and CheckChangesTogether has already tested those.
    if (change == byPath.end() || change->second->kind != wanted)
    {
        error = Entry(normal) + "is a " + (wanted == Kind::Link ? "link" : "file") +
                " that no \"" + DeltaOperationName(wanted) + "\" change names";
        return false;
    }
    const DeltaChange& named = *change->second;
    // The header's size is compared, so a mismatch shows without reading the content. The digest
    // is not checked in this pass.
    if (wanted == Kind::File &&
        static_cast<uint64_t>(archive_entry_size(entry)) != named.size)
    {
        error = Entry(normal) + "has " + std::to_string(archive_entry_size(entry)) +
                " bytes, but its change says " + std::to_string(named.size);
        return false;
    }
    if (wanted == Kind::Link && LinkTextOf(entry) != named.link)
    {
        error = Entry(normal) + "links to another text than its change says";
        return false;
    }
    if (!found.insert(&named).second)
    {
        error = Entry(normal) + "comes twice";
        return false;
    }
    // Collected for the check after the last entry, when the links of the whole delta are known.
    if (wanted == Kind::Link)
        links.emplace(normal, named.link);
    return true;
}
}  // namespace

// Gives the empty string for a value that has no row in the table.
const char* DeltaOperationName(DeltaChange::Kind kind)
{
    for (const auto& operation : kOperations)
        if (operation.kind == kind)
            return operation.name;
    return "";
}

std::string PatchEntryName(const std::string& name)
{
    return std::string(kPatchFolderName) + "/" + name;
}

bool ParseDeltaManifest(const std::string& json, DeltaManifest& manifest, std::string& error)
{
    Tree tree;
    if (!ParseManifestTree(json, "the delta's manifest", kMaxDeltaManifestBytes,
                           kMaxDeltaManifestValues, tree, error))
        return false;
    // Filled aside and moved out at the end, so the caller's manifest stays as it was when any
    // check fails.
    DeltaManifest read;
    if (!ReadManifestMembers(tree, read.release, error))
        return false;
    // The order counts: the version comparison needs the release members read above, and
    // CheckChangesTogether needs both those and the full list of changes.
    if (!ReadAppliesTo(tree, read, error) || !ReadChanges(tree, read, error) ||
        !CheckChangesTogether(read, error))
    {
        error = "the delta's manifest is not valid: " + error;
        return false;
    }
    manifest = std::move(read);
    return true;
}

std::string FormatDeltaManifest(const DeltaManifest& manifest)
{
    // The shared members as a full manifest writes them, less its end.
    std::string out = FormatPackageManifest(manifest.release);
    // Cuts the line break, closing brace and last line break, so that a comma can follow the last
    // shared member. This depends on the exact ending FormatPackageManifest writes; if that
    // changes, the 3 must change with it.
    out.resize(out.size() - 3);
    out += ",\n    \"";
    out += kAppliesToMember;
    out += "\": ";
    AppendJsonText(out, manifest.appliesTo);
    out += ",\n    \"changes\": [";
    for (size_t i = 0; i < manifest.changes.size(); ++i)
    {
        const DeltaChange& change = manifest.changes[i];
        // The comma goes before each change but the first, so none trails after the last one,
        // which JSON forbids. A removal comes out as {"path": "a/b", "op": "remove"}.
        out += i == 0 ? "\n        {\"path\": " : ",\n        {\"path\": ";
        AppendJsonText(out, change.path);
        out += ", \"op\": ";
        AppendJsonText(out, DeltaOperationName(change.kind));
        if (change.kind == Kind::Patch)
        {
            out += ", \"patch\": ";
            AppendJsonText(out, change.patch);
            out += ", \"from_sha256\": ";
            AppendJsonText(out, change.fromSha256);
        }
        // The members written for each kind mirror those ReadOperation requires; both must change
        // together, or a written manifest no longer parses.
        if (change.kind == Kind::Patch || change.kind == Kind::File)
        {
            out += ", \"size\": " + std::to_string(change.size) + ", \"sha256\": ";
            AppendJsonText(out, change.sha256);
        }
        if (change.kind == Kind::Link)
        {
            out += ", \"link\": ";
            AppendJsonText(out, change.link);
        }
        out += "}";
    }
    // Closes the list and then the object that was left open above. Without changes the bracket
    // closes on the same line, as "[]".
    out += manifest.changes.empty() ? "]\n}\n" : "\n    ]\n}\n";
    return out;
}

bool ReadDeltaManifest(PackageReader reader, DeltaManifest& manifest, std::string& error)
{
    // A null reader means opening failed; error keeps what OpenPackageReader was given it to fill.
    if (!reader)
        return false;
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    // The end of the archive is a positive status and would slip past the test for errors below,
    // leaving no entry to look at.
    if (status == ARCHIVE_EOF)
    {
        error = "the delta has no manifest: it holds no entry";
        return false;
    }
    // libarchive's codes fall with severity, so this stops on failed and fatal headers while an
    // entry that came with a mere warning is still used.
    if (status < ARCHIVE_WARN)
    {
        error = Damaged(reader.get());
        return false;
    }
    // The name must match exactly, without being normalised first. A hard link is refused
    // separately because it can be marked as a regular file while its content belongs to another
    // entry.
    if (EntryName(entry) != kManifestEntryName || archive_entry_filetype(entry) != AE_IFREG ||
        archive_entry_hardlink(entry))
    {
        error = std::string("the delta has no manifest: its first entry is not the file ") +
                kManifestEntryName;
        return false;
    }
    const la_int64_t declared = archive_entry_size(entry);
    // The declared size comes from the package, so it is bounded before that much memory is
    // allocated. The test for a negative size must come first, as the cast would turn it into a
    // huge number.
    if (declared < 0 || static_cast<uint64_t>(declared) > kMaxDeltaManifestBytes)
    {
        error = "the delta's manifest is larger than " + std::to_string(kMaxDeltaManifestBytes) +
                " bytes";
        return false;
    }
    std::string text(static_cast<size_t>(declared), '\0');
    const la_ssize_t got = archive_read_data(reader.get(), text.data(), text.size());
    // Fewer bytes than declared means the entry is cut short; parsing would otherwise see the zero
    // bytes the string was filled with.
    if (got < 0 || static_cast<size_t>(got) != text.size())
    {
        error = "the delta's manifest cannot be read: " + ArchiveError(reader.get(), "short entry");
        return false;
    }
    return ParseDeltaManifest(text, manifest, error);
}

bool ReadDeltaManifest(const unsigned char* bytes, size_t size, DeltaManifest& manifest,
                       std::string& error)
{
    return ReadDeltaManifest(OpenPackageReader(bytes, size, error), manifest, error);
}

bool ReadDeltaManifest(int delta, DeltaManifest& manifest, std::string& error)
{
    return ReadDeltaManifest(OpenPackageReader(delta, error), manifest, error);
}

// Needs a fresh reader at the start of the package, because a libarchive reader moves only
// forward, and a manifest from ParseDeltaManifest, which guarantees distinct paths and patches.
// With duplicates, emplace would keep just the first and the other would be reported as having no
// entry.
bool CheckDeltaAgainstEntries(PackageReader reader, const DeltaManifest& manifest,
                              std::string& error)
{
    if (!reader)
        return false;
    std::map<std::string, const DeltaChange*> byPath, byPatch;
    for (const auto& change : manifest.changes)
    {
        byPath.emplace(change.path, &change);
        if (change.kind == Kind::Patch)
            byPatch.emplace(change.patch, &change);
    }
    std::set<const DeltaChange*> found;
    PayloadLinks links;
    archive_entry* entry = nullptr;
    for (size_t index = 0;; ++index)
    {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN)
        {
            error = Damaged(reader.get());
            return false;
        }
        // Entry 0 is the manifest, which ReadDeltaManifest has already judged, so it is passed
        // over without another look.
        if (index > 0 && !CheckEntry(entry, byPath, byPatch, found, links, error))
            return false;
    }
    // Runs after the last entry because one link may lead through another that comes later in the
    // archive; LinkStaysInside is therefore given the complete set.
    for (const auto& [path, text] : links)
    {
        if (!LinkStaysInside(path, text, links, "/"))
        {
            error = LinkOutsideRefusal(path);
            return false;
        }
    }
    // The reverse direction: the loop above proves that each entry belongs to a change, this one
    // that each change but a removal got its entry. Removals carry no content, so nothing is
    // expected for them.
    for (const auto& change : manifest.changes)
    {
        if (change.kind == Kind::Remove || found.count(&change))
            continue;
        error = "the " + std::string(DeltaOperationName(change.kind)) + " change of " +
                Shown(change.path) + " has no entry" +
                (change.kind == Kind::Patch ? " " + Shown(change.patch) : std::string());
        return false;
    }
    return true;
}

bool CheckDeltaAgainstEntries(const unsigned char* bytes, size_t size,
                              const DeltaManifest& manifest, std::string& error)
{
    return CheckDeltaAgainstEntries(OpenPackageReader(bytes, size, error), manifest, error);
}

bool CheckDeltaAgainstEntries(int delta, const DeltaManifest& manifest, std::string& error)
{
    return CheckDeltaAgainstEntries(OpenPackageReader(delta, error), manifest, error);
}

}  // namespace Korvane::Packages
