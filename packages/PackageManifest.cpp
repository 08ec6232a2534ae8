/*
 * Reads, checks and writes a package's manifest, the JSON file that must be the archive's first
 * entry. ReadPackageManifest takes that entry's text through ParsePackageManifest into a property
 * tree, and from there into a PackageManifest that is filled in once every check has passed.
 * CheckManifestAgainstEntries makes a separate pass over the whole archive and compares the
 * manifest with the names, types and links found there. The name functions between them either
 * judge a name or make it fit to print in an error message.
 */
#include "packages/PackageManifest.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>
#include <set>
#include <utility>
#include <vector>

#include "basictools/JsonReader.h"
#include "basictools/StringUtils.h"
#include "packages/JsonText.h"
#include "packages/ManifestTree.h"
#include "packages/PackageArchive.h"
#include "packages/PayloadRules.h"
#include "packages/VersionToNumber.h"

namespace Korvane::Packages
{

const char* const kManifestEntryName = "+MANIFEST";
const char* const kAppliesToMember = "applies_to";

namespace
{
using Tree = boost::property_tree::ptree;

bool IsSkuCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// A missing member means an empty list, but one that appears twice is an error. Paths are appended
// in the order listed; seen finds duplicates and does the counting.
bool ReadUninstallers(const Tree& tree, std::vector<std::string>& uninstallers, std::string& error)
{
    const size_t count = tree.count("uninstallers");
    if (count == 0)
        return true;
    const Tree* list = OnlyManifestMember(tree, "uninstallers", error);
    if (!list)
        return false;
    // A property tree has no list type: a scalar has data, while a list has none and holds
    // children with empty keys. This test and the one in the loop tell a list of texts from a
    // scalar, an object with members or a nested list.
    if (!list->data().empty())
    {
        error = "\"uninstallers\" is not a list";
        return false;
    }
    std::set<std::string> seen;
    for (const auto& [key, item] : *list)
    {
        if (!key.empty() || !item.empty())
        {
            error = "\"uninstallers\" is not a list of paths";
            return false;
        }
        const std::string& path = item.data();
        // Normal form gives each path one spelling, on which the duplicate test below and the
        // comparison in CheckEntries rely.
        if (!IsNormalPayloadPath(path))
        {
            error = "the uninstaller \"" + path + "\" is not a relative path in normal form";
            return false;
        }
        if (!seen.insert(path).second)
        {
            error = "the uninstaller \"" + path + "\" is listed twice";
            return false;
        }
        // Counted after the insertion: exactly kMaxUninstallers paths pass, and the next one fails
        // before it is appended.
        if (seen.size() > kMaxUninstallers)
        {
            error = "more than " + std::to_string(kMaxUninstallers) + " uninstallers";
            return false;
        }
        uninstallers.push_back(path);
    }
    return true;
}

std::string EntryName(archive_entry* entry)
{
    const char* name = archive_entry_pathname(entry);
    return name ? name : "";
}

// The length of the well-formed UTF-8 sequence at text[at], with its code
// point; 0 for a byte that begins none.
size_t Utf8Sequence(const std::string& text, size_t at, char32_t& codePoint)
{
    // The position must lie inside the text. For the bytes c3 a9, the lead gives 3 and the second
    // byte 0x29, and 3 << 6 | 0x29 is 0xe9. codePoint may be changed even when the result is 0, so
    // callers must test the length first.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    char32_t lowest = 0;
    if (lead < 0x80)
    {
        codePoint = lead;
        return 1;
    }
    // The lead byte's high bits give the length. lowest is the smallest code point that needs so
    // many bytes: c0 af would decode to 0x2f, below 0x80, and is refused.
    if ((lead & 0xe0) == 0xc0)
        length = 2, lowest = 0x80, codePoint = lead & 0x1f;
    else if ((lead & 0xf0) == 0xe0)
        length = 3, lowest = 0x800, codePoint = lead & 0x0f;
    else if ((lead & 0xf8) == 0xf0)
        length = 4, lowest = 0x10000, codePoint = lead & 0x07;
    else
        return 0;
    // A sequence cut off by the end of the text is refused before its bytes are read.
    if (text.size() - at < length)
        return 0;
    for (size_t i = 1; i < length; ++i)
    {
        if ((byte(at + i) & 0xc0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (byte(at + i) & 0x3f);
    }
    // Overlong forms would give one name two spellings; surrogates and code
    // points past U+10FFFF are no characters at all.
    if (codePoint < lowest || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
        return 0;
    return length;
}

// Covers the ASCII controls, DEL and U+0080 to U+009F, so two-byte control characters are caught
// as well.
bool IsControl(char32_t codePoint)
{
    return codePoint < 0x20 || (codePoint >= 0x7f && codePoint <= 0x9f);
}

// Counts bytes of the name before escaping; the text shown can be longer, since an escaped byte
// takes four characters.
constexpr size_t kShownBytes = 120;
}  // namespace

// A property tree can hold the same key more than once, and find would silently pick one, so the
// count is checked first. The result points into the tree and is valid while that member stays
// there.
const Tree* OnlyManifestMember(const Tree& tree, const char* name, std::string& error)
{
    const size_t count = tree.count(name);
    if (count != 1)
    {
        error = std::string(count == 0 ? "no \"" : "more than one \"") + name + "\" member";
        return nullptr;
    }
    return &tree.find(name)->second;
}

// A node with children is an object or a filled list and so no text. On failure the caller's text
// is left alone.
bool ReadManifestText(const Tree& tree, const char* name, std::string& text, std::string& error)
{
    const Tree* member = OnlyManifestMember(tree, name, error);
    if (!member)
        return false;
    if (!member->empty())
    {
        error = std::string("\"") + name + "\" is not a text";
        return false;
    }
    text = member->data();
    return true;
}

// Refusing a leading dot also rules out "." and "..", and a slash is not among the characters
// allowed, so a valid SKU can serve as a single path component.
bool IsValidSku(const std::string& sku)
{
    if (sku.empty() || sku.size() > kMaxSkuLength || sku[0] == '.')
        return false;
    for (const char c : sku)
        if (!IsSkuCharacter(c))
            return false;
    return true;
}

// Demands the normal form, where NormalEntryName produces it: "bin/clean" passes, while "/bin",
// "bin//clean" and "bin/" fail on an empty component and "./bin" on the dot.
bool IsNormalPayloadPath(const std::string& path)
{
    if (path.empty() || path.size() > kMaxPayloadPathLength || path.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    for (;;)
    {
        const size_t end = path.find('/', start);
        // When no slash follows, end is npos, and the huge difference makes substr take the rest
        // of the path.
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// Drops empty and "." components, so "./a//b/" becomes "a/b", the spelling a manifest uses. An
// empty result stands for a name that is empty or absolute, holds a NUL or contains "..", but also
// for the root itself, as in "./"; the caller cannot tell these apart.
std::string NormalEntryName(const std::string& name)
{
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos)
        return {};
    std::string normal;
    size_t start = 0;
    while (start <= name.size())
    {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return {};
        if (!normal.empty())
            normal += '/';
        normal += part;
    }
    return normal;
}

// An empty result means that no fault was found. The encoding is judged before the lengths, and
// the limits count bytes, not characters.
std::string EntryNameFault(const std::string& name)
{
    for (size_t at = 0; at < name.size();)
    {
        char32_t codePoint = 0;
        const size_t length = Utf8Sequence(name, at, codePoint);
        if (length == 0)
            return "its name is not UTF-8";
        if (IsControl(codePoint))
            return "its name holds a control character";
        at += length;
    }
    for (size_t start = 0; start <= name.size();)
    {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (end - start > kMaxEntryNameComponentBytes)
            return "its name has a component longer than " +
                   std::to_string(kMaxEntryNameComponentBytes) + " bytes";
        start = end + 1;
    }
    if (name.size() > kMaxEntryNameBytes)
        return "its name is longer than " + std::to_string(kMaxEntryNameBytes) + " bytes";
    return {};
}

// Makes a name fit for an error message: a newline becomes \x0a. The backslash is escaped too, as
// \x5c, so that a name which spells out such an escape cannot be mistaken for one.
std::string ShownEntryName(const std::string& name)
{
    static const char* const kHex = "0123456789abcdef";
    // Cut at whole sequences, so that a cut never turns a character into
    // escaped bytes.
    const auto shown = [&](size_t from, size_t to)
    {
        std::string out;
        for (size_t at = from; at < to;)
        {
            char32_t codePoint = 0;
            const size_t length = Utf8Sequence(name, at, codePoint);
            if (length == 0 || IsControl(codePoint) || name[at] == '\\')
            {
                // A control character is escaped over its whole sequence, so U+0085 comes out as
                // \xc2\x85. A byte that begins no sequence counts as one, or the loop would not
                // advance.
                for (size_t i = 0; i < std::max<size_t>(length, 1); ++i)
                {
                    const auto byte = static_cast<unsigned char>(name[at + i]);
                    ((out += "\\x") += kHex[byte >> 4]) += kHex[byte & 0xf];
                }
                at += std::max<size_t>(length, 1);
            }
            else
            {
                out.append(name, at, length);
                at += length;
            }
        }
        return out;
    };
    if (name.size() <= kShownBytes)
        return shown(0, name.size());
    // Continuation bytes have 10 as their top bits; stepping back over them puts the cut at the
    // start of a character.
    const auto boundary = [&](size_t at)
    {
        while (at > 0 && at < name.size() && (static_cast<unsigned char>(name[at]) & 0xc0) == 0x80)
            --at;
        return at;
    };
    // An ASCII name of 200 bytes keeps its first 80 and, from position 160 on, its last 40.
    const size_t head = boundary(kShownBytes * 2 / 3);
    const size_t tail = boundary(name.size() - kShownBytes / 3);
    return shown(0, head) + "..." + shown(tail, name.size());
}

// Passes an empty fault through, so an empty result still means that the name is acceptable.
std::string EntryNameRefusal(const std::string& name)
{
    const std::string fault = EntryNameFault(name);
    return fault.empty() ? fault
                         : "entry \"" + ShownEntryName(name) + "\" cannot be installed: " + fault;
}

bool ParseManifestTree(const std::string& json, const char* source, size_t maxBytes,
                       size_t maxValues, boost::property_tree::ptree& tree, std::string& error)
{
    try
    {
        ParseJson(json, tree, source, maxBytes, maxValues);
    }
    catch (const boost::property_tree::json_parser::json_parser_error& failure)
    {
        error = "the manifest is not JSON: " + failure.message();
        return false;
    }
    // A scalar leaves data at the root. An empty tree can come from {} but also from [], and a
    // brace somewhere in the text tells the object apart.
    if (!tree.data().empty() || (tree.empty() && json.find('{') == std::string::npos))
    {
        error = "the manifest is not a JSON object";
        return false;
    }
    return true;
}

// Fills a local manifest first, so the caller's stays unchanged unless all three members are
// valid. Members with other names are passed over without an error.
bool ReadManifestMembers(const boost::property_tree::ptree& tree, PackageManifest& manifest,
                         std::string& error)
{
    PackageManifest read;
    if (!ReadManifestText(tree, "sku", read.sku, error) ||
        !ReadManifestText(tree, "version", read.version, error) ||
        !ReadUninstallers(tree, read.uninstallers, error))
    {
        error = "the manifest is not valid: " + error;
        return false;
    }
    if (!IsValidSku(read.sku))
    {
        // A refused SKU can hold anything, control characters included, so it is escaped and
        // shortened for the message.
        error = "the manifest's SKU \"" + ShownEntryName(read.sku) + "\" is not valid";
        return false;
    }
    if (!IsComparableVersion(read.version))
    {
        error = "the manifest's version \"" + EscapeControlCharacters(read.version) +
                "\" is not a version of two to four numbers";
        return false;
    }
    manifest = read;
    return true;
}

bool ParsePackageManifest(const std::string& json, PackageManifest& manifest, std::string& error)
{
    Tree tree;
    if (!ParseManifestTree(json, kManifestEntryName, kMaxManifestBytes, kMaxJsonValues, tree,
                           error))
        return false;
    // A delta's manifest would pass for a full package's, whose payload
    // replaces every file: installed that way, a delta would remove all that
    // it leaves unchanged.
    if (tree.count(kAppliesToMember) != 0)
    {
        error = "the manifest is that of a delta, not of a full package (it has an \"" +
                std::string(kAppliesToMember) + "\" member)";
        return false;
    }
    return ReadManifestMembers(tree, manifest, error);
}

// Writes the members as they are, without the checks that reading makes. An empty list stays on
// one line as [], and otherwise each path gets a line of its own.
std::string FormatPackageManifest(const PackageManifest& manifest)
{
    std::string out = "{\n    \"sku\": ";
    AppendJsonText(out, manifest.sku);
    out += ",\n    \"version\": ";
    AppendJsonText(out, manifest.version);
    out += ",\n    \"uninstallers\": [";
    for (size_t i = 0; i < manifest.uninstallers.size(); ++i)
    {
        out += i == 0 ? "\n        " : ",\n        ";
        AppendJsonText(out, manifest.uninstallers[i]);
    }
    out += manifest.uninstallers.empty() ? "]\n}\n" : "\n    ]\n}\n";
    return out;
}

namespace
{
// Takes over the reader, which is released on return. A null reader means that opening failed and
// that error already says why.
bool ReadManifest(PackageReader reader, PackageManifest& manifest, std::string& error)
{
    if (!reader)
        return false;
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    // The end of the archive is a positive status, which the test for errors below would let
    // through, leaving no entry to look at.
    if (status == ARCHIVE_EOF)
    {
        error = "the package has no manifest: it holds no entry";
        return false;
    }
    // libarchive's failures are negative and grow more severe downwards, so a mere warning is
    // accepted here and anything worse is refused.
    if (status < ARCHIVE_WARN)
    {
        error = "the package is damaged: " + ArchiveError(reader.get(), "unreadable header");
        return false;
    }
    // The name is compared as stored, without normalising, so "./+MANIFEST" does not count as the
    // manifest.
    if (EntryName(entry) != kManifestEntryName || archive_entry_filetype(entry) != AE_IFREG ||
        archive_entry_hardlink(entry))
    {
        error = std::string("the package has no manifest: its first entry is not the file ") +
                kManifestEntryName;
        return false;
    }
    // The size comes from the archive itself, so it is bounded before memory is set aside for it.
    const la_int64_t declared = archive_entry_size(entry);
    if (declared < 0 || static_cast<uint64_t>(declared) > kMaxManifestBytes)
    {
        error = "the manifest is larger than " + std::to_string(kMaxManifestBytes) + " bytes";
        return false;
    }
    std::string text(static_cast<size_t>(declared), '\0');
    const la_ssize_t got = archive_read_data(reader.get(), text.data(), text.size());
    // A short read is refused as well, or the zero bytes that filled the text would be parsed
    // along with it.
    if (got < 0 || static_cast<size_t>(got) != text.size())
    {
        error = "the manifest cannot be read: " + ArchiveError(reader.get(), "short entry");
        return false;
    }
    return ParsePackageManifest(text, manifest, error);
}

// Walks the entries once and judges links and uninstallers afterwards, since a later entry can
// change the answer for both.
bool CheckEntries(PackageReader reader, const PackageManifest& manifest, std::string& error)
{
    if (!reader)
        return false;
    const std::set<std::string> listed(manifest.uninstallers.begin(), manifest.uninstallers.end());
    // Starts with all listed paths and shrinks as files turn up. If bin/clean arrives as a file,
    // it is erased; if a later entry makes the same name a folder or a link, it is put back and
    // the package is refused.
    std::set<std::string> missing = listed;
    std::vector<std::pair<std::string, std::string>> links;
    archive_entry* entry = nullptr;
    for (size_t index = 0;; ++index)
    {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN)
        {
            error = "the package is damaged: " + ArchiveError(reader.get(), "unreadable header");
            return false;
        }
        // Archives often store names as "./bin/clean"; the normal form makes them comparable with
        // the manifest's paths.
        const std::string name = NormalEntryName(EntryName(entry));
        // Checked before any entry is written anywhere, so that a package
        // that no installer would take is never signed nor staged.
        if (index > 0)
        {
            // The entry at index 0 is the manifest, which is no payload and is exempt from these
            // rules.
            const PayloadEntryType type = PayloadTypeOf(entry);
            error = PayloadEntryRefusal(EntryName(entry), type, LinkTextOf(entry));
            if (!error.empty())
                return false;
            if (type == PayloadEntryType::Link)
                links.emplace_back(name, LinkTextOf(entry));
        }
        // The last entry of a name is what lands on the disk.
        if (archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry))
            missing.erase(name);
        else if (listed.count(name))
            missing.insert(name);
    }
    // A link may lead through another one that comes later in the archive, so the links are judged
    // once all of them are known by path.
    const PayloadLinks byPath(links.begin(), links.end());
    for (const auto& [path, text] : links)
    {
        if (!LinkStaysInside(path, text, byPath, "/"))
        {
            error = LinkOutsideRefusal(path);
            return false;
        }
    }
    if (!missing.empty())
    {
        // Several paths may be missing; the message names the first in sorted order.
        error = "the uninstaller \"" + *missing.begin() +
                "\" that the manifest lists is not a file of the package";
        return false;
    }
    return true;
}
}  // namespace

bool ReadPackageManifest(const unsigned char* bytes, size_t size, PackageManifest& manifest,
                         std::string& error)
{
    // If opening fails, ReadManifest returns on the null reader and leaves the opener's message in
    // error.
    return ReadManifest(OpenPackageReader(bytes, size, error), manifest, error);
}

// Opening rewinds the descriptor, so this call and CheckManifestAgainstEntries can follow one
// another on it in either order. The descriptor stays open and remains the caller's.
bool ReadPackageManifest(int package, PackageManifest& manifest, std::string& error)
{
    return ReadManifest(OpenPackageReader(package, error), manifest, error);
}

// The manifest should be the one read from these same bytes: this pass takes its uninstallers as
// given and does not parse the first entry again.
bool CheckManifestAgainstEntries(const unsigned char* bytes, size_t size,
                                 const PackageManifest& manifest, std::string& error)
{
    return CheckEntries(OpenPackageReader(bytes, size, error), manifest, error);
}

bool CheckManifestAgainstEntries(int package, const PackageManifest& manifest, std::string& error)
{
    return CheckEntries(OpenPackageReader(package, error), manifest, error);
}

}  // namespace Korvane::Packages
