/*
 * Exercises the delta manifest's formatter, its parser, and the check that an archive's entries
 * agree with the manifest they arrive with. A sample manifest with one change of each kind and its
 * matching entries are the valid baseline, and many of the failing archive cases alter one entry
 * of it. Parser cases pass JSON text straight in, while archive cases go through a helper that
 * writes a real package to a temporary folder, reads it back, extracts the manifest and then
 * checks the entries against it. Refusals are judged by a fragment of the error text as well as by
 * the false result, so rewording a message in the library breaks cases here.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/DeltaManifest.h"
#include "support/Archives.h"
#include "support/TestSupport.h"

namespace
{
using namespace Korvane::Packages;
using Korvane::Test::ArchiveEntry;
using Korvane::Test::ArchiveFormat;
using Kind = DeltaChange::Kind;
namespace kt = Korvane::Test;

// Both have the form a digest must have, 64 lower-case hexadecimal digits, but neither is computed
// from any content. They differ so that exchanging the old and the new digest of a patch shows up
// in the formatted text.
const std::string kOld(64, 'a');
const std::string kNew(64, 'b');

// A delta of every kind of change: the one the cases below vary.
DeltaManifest SampleManifest()
{
    DeltaManifest manifest;
    manifest.release = {"PROD", "1.1", {"opt/prod/uninstall.sh"}};
    manifest.appliesTo = "1.0";
    // The initialisers are positional: path, kind, size, resulting digest, digest before the
    // patch, patch entry name, link text. Members that a kind does not use stay empty or 0, which
    // the read-back comparison relies on, since the text leaves them out.
    DeltaChange patch{"opt/prod/bin/prod", Kind::Patch, 10, kNew, kOld, "+PATCHES/1", ""};
    // The size has to equal the length of the entry written for this path: "data" is 4 bytes.
    DeltaChange file{"opt/prod/new/data", Kind::File, 4, kNew, "", "", ""};
    DeltaChange link{"opt/prod/current", Kind::Link, 0, "", "", "", "bin/prod"};
    DeltaChange removal{"opt/prod/old", Kind::Remove, 0, "", "", "", ""};
    // The order is kept in the formatted text, which is not sorted by path: "opt/prod/new/data"
    // comes before "opt/prod/current".
    manifest.changes = {patch, file, link, removal};
    return manifest;
}

// The entries of that delta: the manifest, then a new folder, a whole file,
// a link and a patch.
std::vector<ArchiveEntry> SampleEntries(const DeltaManifest& manifest)
{
    // The positions matter, because cases below replace or drop entries by index: 0 manifest, 1
    // folder, 2 whole file, 3 link, 4 patch. The removal has no entry of its own, and the folder
    // is accepted although no change names it. The content "data" does not hash to the digest in
    // the manifest, so a passing check says nothing about content digests.
    return {{kManifestEntryName, FormatDeltaManifest(manifest)},
            {"opt/prod/new", "", ArchiveEntry::Kind::Folder},
            {"opt/prod/new/data", "data"},
            {"opt/prod/current", "bin/prod", ArchiveEntry::Kind::Link},
            {"+PATCHES/1", "zstd frame", ArchiveEntry::Kind::File, 0755}};
}

// Runs both stages on the in-memory form of the archive. The && stops at the first stage that
// fails, so the error comes from reading the manifest if that fails, and otherwise from comparing
// the entries. The data pointer points into the local string, which therefore has to live until
// both calls have returned.
bool Check(const std::vector<ArchiveEntry>& entries, DeltaManifest& manifest, std::string& error,
           ArchiveFormat format = ArchiveFormat::Tar)
{
    kt::TempDir folder;
    kt::WriteArchive(folder / "delta.pkg", entries, format);
    const std::string bytes = kt::ReadFile(folder / "delta.pkg");
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    return ReadDeltaManifest(data, bytes.size(), manifest, error) &&
           CheckDeltaAgainstEntries(data, bytes.size(), manifest, error);
}
}  // namespace

// Compares the exact text first, then the value parsed from it. The text comparison pins member
// order, indentation and the one-line form of each change; the round trip shows that nothing the
// manifest holds is lost by leaving out unused members.
TEST(DeltaManifest, FormatsDeterministicallyAndReadsBack)
{
    const DeltaManifest manifest = SampleManifest();
    const std::string text = FormatDeltaManifest(manifest);
    // Each operation writes just its own members: the removal has a path and an op, the link adds
    // its text, the whole file adds size and digest, and the patch also names its patch entry and
    // the digest it starts from.
    const std::string expected =
        "{\n"
        "    \"sku\": \"PROD\",\n"
        "    \"version\": \"1.1\",\n"
        "    \"uninstallers\": [\n"
        "        \"opt/prod/uninstall.sh\"\n"
        "    ],\n"
        "    \"applies_to\": \"1.0\",\n"
        "    \"changes\": [\n"
        "        {\"path\": \"opt/prod/bin/prod\", \"op\": \"patch\", \"patch\": \"+PATCHES/1\", "
        "\"from_sha256\": \"" + kOld + "\", \"size\": 10, \"sha256\": \"" + kNew + "\"},\n"
        "        {\"path\": \"opt/prod/new/data\", \"op\": \"file\", \"size\": 4, \"sha256\": \"" +
        kNew + "\"},\n"
        "        {\"path\": \"opt/prod/current\", \"op\": \"link\", \"link\": \"bin/prod\"},\n"
        "        {\"path\": \"opt/prod/old\", \"op\": \"remove\"}\n"
        "    ]\n"
        "}\n";
    EXPECT_EQ(text, expected);
    DeltaManifest read;
    std::string error;
    ASSERT_TRUE(ParseDeltaManifest(text, read, error)) << error;
    EXPECT_TRUE(read == manifest);

    // No changes at all: a new version with the same files.
    DeltaManifest empty = manifest;
    // The same output object is parsed into again and still holds the four sample changes at that
    // point. Equality with the empty manifest thus also shows that parsing replaces the old
    // content instead of appending to it.
    empty.changes.clear();
    empty.release.uninstallers.clear();
    ASSERT_TRUE(ParseDeltaManifest(FormatDeltaManifest(empty), read, error)) << error;
    EXPECT_TRUE(read == empty);
    EXPECT_NE(FormatDeltaManifest(empty).find("\"changes\": []"), std::string::npos);
}

// The two manifest formats share members such as "sku" and "version", so each parser must turn the
// other's text down explicitly. The presence of "applies_to" is what separates them: the delta
// parser reports it as missing from a full package's manifest.
TEST(DeltaManifest, ReadersOfFullPackagesRefuseIt)
{
    PackageManifest full;
    std::string error;
    EXPECT_FALSE(ParsePackageManifest(FormatDeltaManifest(SampleManifest()), full, error));
    EXPECT_NE(error.find("that of a delta"), std::string::npos) << error;
    DeltaManifest delta;
    EXPECT_FALSE(ParseDeltaManifest(FormatPackageManifest({"PROD", "1.1", {}}), delta, error));
    EXPECT_NE(error.find("no \"applies_to\" member"), std::string::npos) << error;
}

TEST(DeltaManifest, RefusesEveryMalformedManifestNamingTheChange)
{
    // This ends in a comma and leaves the object open, so a case has to add the "changes" member
    // and the closing brace itself, or use the helper below, which wraps its argument in a list
    // and closes everything.
    const std::string head = R"({"sku": "PROD", "version": "1.1", "applies_to": "1.0", )";
    const std::string sha = "\"" + kNew + "\"";
    const auto with = [&](const std::string& changes) { return head + "\"changes\": [" + changes + "]}"; };
    // A complete, valid patch change of "opt/a". It is paired with a second change below, so that
    // the refusal can come just from the conflict between the two: a shared patch name, or a path
    // below a path that becomes a file.
    const std::string patchOf = R"({"path": "opt/a", "op": "patch", "patch": "+PATCHES/1", "from_sha256": )" +
                                sha + R"(, "size": 3, "sha256": )" + sha + "}";
    const struct
    {
        std::string json;
        const char* reason;
    } cases[] = {
        {"{", "not JSON"},
        {"[]", "not a JSON object"},
        {R"({"sku": "PROD", "applies_to": "1.0", "changes": []})", "no \"version\""},
        {R"({"sku": "PROD", "version": "1.1", "changes": []})", "no \"applies_to\""},
        {R"({"sku": "PROD", "version": "1.1", "applies_to": "1.x", "changes": []})",
         "\"applies_to\" is not a version"},
        {R"({"sku": "PROD", "version": "1.1", "applies_to": "1.1", "changes": []})",
         "\"applies_to\" 1.1 is not older than the version 1.1"},
        {R"({"sku": "PROD", "version": "1.1", "applies_to": "2.0", "changes": []})",
         "is not older than"},
        {R"({"sku": "PROD", "version": "1.1", "applies_to": "1.0"})", "no \"changes\""},
        {head + R"("changes": "none"})", "\"changes\" is not a list"},
        {head + R"("changes": {"a": 1}})", "\"changes\" is not a list"},
        {with(R"("opt/a")"), "a change is not an object"},
        {with(R"({"op": "remove"})"), "a change has no \"path\" member"},
        {with(R"({"path": "/etc/passwd", "op": "remove"})"), "not a relative path in normal form"},
        {with(R"({"path": "opt/../etc", "op": "remove"})"), "not a relative path in normal form"},
        {with(R"({"path": "+MANIFEST", "op": "remove"})"), "keeps for itself"},
        {with(R"({"path": "+PATCHES/1", "op": "remove"})"), "keeps for itself"},
        {with(R"({"path": ".korvane-staging/x", "op": "remove"})"), "keeps for itself"},
        {with(R"({"path": "opt/caf\u0001", "op": "remove"})"), "control character"},
        {with(R"({"path": "opt/a"})"), "change of \"opt/a\" is not valid: no \"op\" member"},
        {with(R"({"path": "opt/a", "op": "move"})"), "\"op\" is not one of patch, file, link, remove"},
        {with(R"({"path": "opt/a", "op": "file", "sha256": )" + sha + "}"), "no \"size\" member"},
        {with(R"({"path": "opt/a", "op": "file", "size": -1, "sha256": )" + sha + "}"),
         "\"size\" is not a whole number"},
        {with(R"({"path": "opt/a", "op": "file", "size": 1.5, "sha256": )" + sha + "}"),
         "\"size\" is not a whole number"},
        {with(R"({"path": "opt/a", "op": "file", "size": 1e3, "sha256": )" + sha + "}"),
         "\"size\" is not a whole number"},
        {with(R"({"path": "opt/a", "op": "file", "size": 18446744073709551616, "sha256": )" + sha + "}"),
         "\"size\" is not a whole number"},
        {with(R"({"path": "opt/a", "op": "file", "size": 1})"), "no \"sha256\" member"},
        {with(R"({"path": "opt/a", "op": "file", "size": 1, "sha256": ")" + std::string(64, 'A') + "\"}"),
         "\"sha256\" is not 64 lower-case hexadecimal digits"},
        {with(R"({"path": "opt/a", "op": "file", "size": 1, "sha256": ")" + std::string(63, 'a') + "\"}"),
         "\"sha256\" is not 64"},
        {with(R"({"path": "opt/a", "op": "file", "size": 1, "size": 2, "sha256": )" + sha + "}"),
         "more than one \"size\" member"},
        {with(R"({"path": "opt/a", "op": "patch", "from_sha256": )" + sha + R"(, "size": 3, "sha256": )" + sha + "}"),
         "no \"patch\" member"},
        {with(R"({"path": "opt/a", "op": "patch", "patch": "1", "from_sha256": )" + sha + R"(, "size": 3, "sha256": )" + sha + "}"),
         "\"patch\" is not one name in the folder +PATCHES"},
        {with(R"({"path": "opt/a", "op": "patch", "patch": "+PATCHES/a/b", "from_sha256": )" + sha + R"(, "size": 3, "sha256": )" + sha + "}"),
         "\"patch\" is not one name"},
        {with(R"({"path": "opt/a", "op": "patch", "patch": "+PATCHES/..", "from_sha256": )" + sha + R"(, "size": 3, "sha256": )" + sha + "}"),
         "\"patch\" is not one name"},
        {with(R"({"path": "opt/a", "op": "patch", "patch": "+PATCHES/", "from_sha256": )" + sha + R"(, "size": 3, "sha256": )" + sha + "}"),
         "\"patch\" is not one name"},
        {with(R"({"path": "opt/a", "op": "patch", "patch": "+PATCHES/\u001b", "from_sha256": )" + sha + R"(, "size": 3, "sha256": )" + sha + "}"),
         "\"patch\" is not one name"},
        {with(R"({"path": "opt/a", "op": "patch", "patch": "+PATCHES/1", "size": 3, "sha256": )" + sha + "}"),
         "no \"from_sha256\" member"},
        {with(R"({"path": "opt/a", "op": "patch", "patch": "+PATCHES/1", "from_sha256": "x", "size": 3, "sha256": )" + sha + "}"),
         "\"from_sha256\" is not 64"},
        {with(R"({"path": "opt/a", "op": "link"})"), "no \"link\" member"},
        {with(R"({"path": "opt/a", "op": "link", "link": ""})"), "\"link\" is not a link's text"},
        {with(R"({"path": "opt/a", "op": "link", "link": ")" + std::string(4096, 'x') + "\"}"),
         "\"link\" is not a link's text"},
        {with(R"({"path": "opt/a", "op": "remove"}, {"path": "opt/a", "op": "remove"})"),
         "two changes name \"opt/a\""},
        {with(patchOf + ", " + R"({"path": "opt/b", "op": "patch", "patch": "+PATCHES/1", "from_sha256": )" + sha +
              R"(, "size": 3, "sha256": )" + sha + "}"),
         "two changes name the patch \"+PATCHES/1\""},
        {with(patchOf + R"(, {"path": "opt/a/b", "op": "remove"})"),
         "the change of \"opt/a/b\" lies below \"opt/a\", which the delta makes a file"},
        {with(R"({"path": "opt/a/b", "op": "remove"}, {"path": "opt/a", "op": "link", "link": "x"})"),
         "lies below \"opt/a\", which the delta makes a link"},
        {with(R"({"path": "opt/a", "op": "remove"}, {"path": "opt/a/b/c", "op": "remove"})"),
         "lies below \"opt/a\", which the delta removes"},
        {R"({"sku": "PROD", "version": "1.1", "uninstallers": ["opt/u"], "applies_to": "1.0", "changes": [{"path": "opt/u", "op": "remove"}]})",
         "the uninstaller \"opt/u\" is removed by the delta"},
        {R"({"sku": "PROD", "version": "1.1", "uninstallers": ["opt/u"], "applies_to": "1.0", "changes": [{"path": "opt/u", "op": "link", "link": "x"}]})",
         "the uninstaller \"opt/u\" is made a link by the delta"},
    };
    for (const auto& item : cases)
    {
        DeltaManifest manifest;
        // A marker that a failed parse must leave alone: the caller's manifest does not take over
        // the "applies_to" value of a text that is refused, even when the fault lies in a later
        // change.
        manifest.appliesTo = "untouched";
        std::string error;
        EXPECT_FALSE(ParseDeltaManifest(item.json, manifest, error)) << item.json;
        EXPECT_NE(error.find(item.reason), std::string::npos) << item.json << "\ngave: " << error;
        EXPECT_EQ(manifest.appliesTo, "untouched");
    }
    // The controls: the same forms, valid.
    DeltaManifest manifest;
    std::string error;
    // "opt/ab" begins with the characters of "opt/a" but does not lie below it. The check for
    // nested paths therefore has to compare whole path components; a bare prefix comparison would
    // refuse this manifest.
    EXPECT_TRUE(ParseDeltaManifest(with(patchOf + R"(, {"path": "opt/ab", "op": "remove"})"), manifest, error))
        << error;
    // An uninstaller may be changed by a delta as long as it remains a file, unlike the removal
    // and the link refused above. The size of 0 also shows that an empty file is valid.
    EXPECT_TRUE(ParseDeltaManifest(
        R"({"sku": "PROD", "version": "1.1", "uninstallers": ["opt/u"], "applies_to": "1.0", "changes": [{"path": "opt/u", "op": "file", "size": 0, "sha256": )" +
            sha + "}]}",
        manifest, error))
        << error;
}

TEST(DeltaManifest, BoundsTheNumberOfChanges)
{
    std::string changes;
    // The <= makes one change more than the limit: with 16384 allowed, the paths run from p0 to
    // p16384, which is 16385 changes. They are distinct and have no folders, so neither the
    // duplicate rule nor the nesting rule can cause the refusal instead.
    for (size_t i = 0; i <= kMaxDeltaChanges; ++i)
        changes += std::string(i ? ", " : "") + R"({"path": "p)" + std::to_string(i) +
                   R"(", "op": "remove"})";
    const std::string json =
        R"({"sku": "PROD", "version": "1.1", "applies_to": "1.0", "changes": [)" + changes + "]}";
    DeltaManifest manifest;
    std::string error;
    EXPECT_FALSE(ParseDeltaManifest(json, manifest, error));
    // The number is spelled out in the expected text, so changing the limit means changing this
    // line too.
    EXPECT_NE(error.find("more than 16384 changes"), std::string::npos) << error;
    // The last ", {" is the separator before the final change. Cutting there and closing the list
    // and the object again removes exactly one change, which leaves the largest number allowed.
    const std::string fewer = json.substr(0, json.rfind(", {")) + "]}";
    EXPECT_TRUE(ParseDeltaManifest(fewer, manifest, error)) << error;
    EXPECT_EQ(manifest.changes.size(), kMaxDeltaChanges);
}

// Starts with the archives that must pass, plain and compressed, in memory and through a
// descriptor. The failing cases then each depart from that valid set of entries, so a refusal can
// be traced to the one difference.
TEST(DeltaManifest, EntriesMatchTheChanges)
{
    const DeltaManifest manifest = SampleManifest();
    DeltaManifest read;
    std::string error;
    for (const auto format : {ArchiveFormat::Tar, ArchiveFormat::TarGzip})
    {
        ASSERT_TRUE(Check(SampleEntries(manifest), read, error, format)) << error;
        EXPECT_TRUE(read == manifest);
    }
    // From the delta's descriptor, as root reads it, in blocks.
    {
        kt::TempDir folder;
        kt::WriteArchive(folder / "delta.pkg", SampleEntries(manifest), ArchiveFormat::Tar);
        const int delta = open((folder / "delta.pkg").c_str(), O_RDONLY | O_CLOEXEC);
        DeltaManifest fromFile;
        // Both calls get the same open descriptor with no seek in between, so the second has to
        // work wherever the first left the file position. EXPECT_TRUE is used because it does not
        // return on failure, so the descriptor is still closed below.
        EXPECT_TRUE(ReadDeltaManifest(delta, fromFile, error) &&
                    CheckDeltaAgainstEntries(delta, fromFile, error))
            << error;
        EXPECT_TRUE(fromFile == manifest);
        close(delta);
    }

    // This helper and the two after it build a fresh copy of the sample entries on each call, so
    // one case's change cannot reach another.
    const auto replaced = [&](size_t index, const ArchiveEntry& entry)
    {
        auto entries = SampleEntries(manifest);
        entries[index] = entry;
        return entries;
    };
    // The extra entry goes last, after the valid ones. For a repeated name, the appended entry is
    // thus the second one met.
    const auto added = [&](const ArchiveEntry& entry)
    {
        auto entries = SampleEntries(manifest);
        entries.push_back(entry);
        return entries;
    };
    // Dropping index 0 leaves the folder in first place, which tests that the manifest must come
    // first; dropping 2, 3 or 4 leaves a change without its entry.
    const auto without = [&](size_t index)
    {
        auto entries = SampleEntries(manifest);
        entries.erase(entries.begin() + static_cast<long>(index));
        return entries;
    };
    DeltaManifest fullManifest = manifest;
    // Names are compared in normal form: "./+PATCHES/1" is reported as a second "+PATCHES/1". The
    // size case has "longer data", 11 bytes, where the change says 4. In the Latin-1 names the
    // byte E9 would open a three-byte UTF-8 sequence, but the name ends there, so it is not valid
    // UTF-8. The manifest that is too large is one byte over the limit, which the expected text
    // gives as a number and which must follow the constant.
    const struct
    {
        const char* label;
        std::vector<ArchiveEntry> entries;
        const char* reason;
    } cases[] = {
        {"no entry", {}, "the delta has no manifest: it holds no entry"},
        {"manifest second", without(0), "its first entry is not the file +MANIFEST"},
        {"manifest misnamed", replaced(0, {"MANIFEST", FormatDeltaManifest(manifest)}),
         "its first entry is not the file +MANIFEST"},
        {"manifest a link", replaced(0, {kManifestEntryName, "x", ArchiveEntry::Kind::Link}),
         "its first entry is not the file +MANIFEST"},
        {"manifest a hard link",
         replaced(0, {kManifestEntryName, "opt/x", ArchiveEntry::Kind::HardLink}),
         "its first entry is not the file +MANIFEST"},
        {"manifest too large",
         replaced(0, {kManifestEntryName, std::string(kMaxDeltaManifestBytes + 1, ' ')}),
         "the delta's manifest is larger than 8388608 bytes"},
        {"a full package", replaced(0, kt::ManifestEntry("PROD", "1.1")), "no \"applies_to\""},
        {"patch missing", without(4), "the patch change of \"opt/prod/bin/prod\" has no entry \"+PATCHES/1\""},
        {"whole file missing", without(2), "the file change of \"opt/prod/new/data\" has no entry"},
        {"link missing", without(3), "the link change of \"opt/prod/current\" has no entry"},
        {"patch no change names", added({"+PATCHES/2", "x"}), "entry \"+PATCHES/2\" is in the patch folder, but no change names it"},
        {"patch folder entry", added({"+PATCHES", "", ArchiveEntry::Kind::Folder}), "entry \"+PATCHES\" is in the patch folder"},
        {"patch as a link", replaced(4, {"+PATCHES/1", "/etc/shadow", ArchiveEntry::Kind::Link}), "entry \"+PATCHES/1\" is a patch that is not a regular file"},
        {"patch as a hard link", replaced(4, {"+PATCHES/1", "opt/prod/new/data", ArchiveEntry::Kind::HardLink}), "is a patch that is not a regular file"},
        {"patch twice", added({"./+PATCHES/1", "again"}), "entry \"+PATCHES/1\" comes twice"},
        {"whole file twice", added({"opt/prod/new/data", "data"}), "entry \"opt/prod/new/data\" comes twice"},
        {"whole file of another size", replaced(2, {"opt/prod/new/data", "longer data"}), "has 11 bytes, but its change says 4"},
        {"file that no change names", added({"opt/prod/extra", "x"}), "entry \"opt/prod/extra\" is a file that no \"file\" change names"},
        {"file where a link is changed", replaced(3, {"opt/prod/current", "x"}), "is a file that no \"file\" change names"},
        {"link where a file is changed", replaced(2, {"opt/prod/new/data", "x", ArchiveEntry::Kind::Link}), "is a link that no \"link\" change names"},
        {"link of another text", replaced(3, {"opt/prod/current", "bin/other", ArchiveEntry::Kind::Link}), "links to another text than its change says"},
        {"folder that a change names", added({"opt/prod/old", "", ArchiveEntry::Kind::Folder}), "is a folder, but the delta changes it as a remove"},
        {"folder below a removal", added({"opt/prod/old/sub", "", ArchiveEntry::Kind::Folder}), "entry \"opt/prod/old/sub\" lies below \"opt/prod/old\", which the delta removes"},
        {"second manifest", added({"+MANIFEST", "{}"}), "entry \"+MANIFEST\" has a name the installer keeps for itself"},
        {"staging folder", added({".korvane-staging/x", "x"}), "keeps for itself"},
        {"entry outside", added({"../etc/x", "x"}), "lies outside the target"},
        {"a FIFO", added({"opt/prod/pipe", "", ArchiveEntry::Kind::Fifo}), "entry \"opt/prod/pipe\" is a FIFO"},
        {"a Latin-1 name", added({"opt/prod/caf\xe9", "x"}), "its name is not UTF-8"},
        {"a Latin-1 patch name", added({"+PATCHES/caf\xe9", "x"}), "its name is not UTF-8"},
    };
    for (const auto& item : cases)
    {
        // The label is printed with the error because many cases share the same kind of reason and
        // differ just in the entry they alter.
        EXPECT_FALSE(Check(item.entries, read, error)) << item.label;
        EXPECT_NE(error.find(item.reason), std::string::npos) << item.label << " gave: " << error;
    }
}

// A link's target has to be followed through other links that the same delta creates, not merely
// read as text. Each case declares its links in the manifest and supplies matching entries, so the
// target is the only thing left to refuse.
TEST(DeltaManifest, LinksStayInsideThroughTheDeltasOwnLinks)
{
    DeltaManifest manifest;
    manifest.release = {"PROD", "1.1", {}};
    manifest.appliesTo = "1.0";
    const auto linkTo = [](const std::string& path, const std::string& text)
    { return DeltaChange{path, Kind::Link, 0, "", "", "", text}; };
    // "opt/up" points to "..", which from "opt" is the target's root. "up/../.." then goes to the
    // root and two levels above it, so it is outside, although as plain text "opt/up/../.."
    // shortens to the root itself. "up/opt" goes to the root and back down into "opt", so it is
    // inside. "../../etc" needs no other link: one step up from "opt" reaches the root, and the
    // next leaves it.
    const struct
    {
        std::vector<std::pair<std::string, std::string>> links;
        bool inside;
    } cases[] = {
        {{{"opt/a", "b"}}, true},
        {{{"opt/a", "../../etc"}}, false},
        {{{"opt/up", ".."}, {"opt/out", "up/../.."}}, false},
        {{{"opt/up", ".."}, {"opt/in", "up/opt"}}, true},
    };
    for (const auto& item : cases)
    {
        // The manifest is shared by all cases, so the previous case's links have to go; otherwise
        // they would be changes without an entry and cause a refusal of their own.
        manifest.changes.clear();
        std::vector<ArchiveEntry> entries;
        for (const auto& [path, text] : item.links)
            manifest.changes.push_back(linkTo(path, text));
        // Formatted only after the changes are filled in, and added before the links, because the
        // manifest must be the archive's first entry.
        entries.push_back({kManifestEntryName, FormatDeltaManifest(manifest)});
        for (const auto& [path, text] : item.links)
            entries.push_back({path, text, ArchiveEntry::Kind::Link});
        DeltaManifest read;
        std::string error;
        EXPECT_EQ(Check(entries, read, error), item.inside) << item.links.back().second << ": "
                                                            << error;
        if (!item.inside)
        {
            // Ties the refusal to the link's target, so that a case refused for an unrelated
            // reason does not pass.
            EXPECT_NE(error.find("links outside the target"), std::string::npos) << error;
        }
    }
}
