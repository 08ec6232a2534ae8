/*
 * Tests the manifest that opens a package, the rule for entry names, and the sign-package program,
 * which applies both before it signs. Manifests are tried first as plain text, then inside
 * archives written to a temporary folder, and last through the program run as a process of its
 * own, judged by its exit status, its output and the .sig file. Most tables pair an input with a
 * part of the message it must give, so a refusal for some other reason does not pass. The two
 * EntryNames tests call the rule directly, at its bounds.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "packages/PackageManifest.h"
#include "support/Archives.h"
#include "support/EntryNames.h"
#include "support/PackageSignatures.h"
#include "support/TestSupport.h"

namespace
{
using namespace Korvane::Packages;
using Korvane::Test::ArchiveEntry;
using Korvane::Test::ArchiveFormat;
namespace kt = Korvane::Test;

// The package read from its bytes and, as root reads its staged copy, from
// a descriptor left at its end by an earlier reader: both must agree.
bool ReadFromFile(const std::string& file, PackageManifest& manifest, std::string& error)
{
    // The caller gets the result, manifest and error of this reading from memory; the descriptor's
    // reading is only compared with it.
    const std::string bytes = kt::ReadFile(file);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // The second step needs the manifest from the first, so it runs only when that succeeded. The
    // first looks at the manifest's place and text, the second holds it against the package's
    // other entries.
    const bool fromBytes = ReadPackageManifest(data, bytes.size(), manifest, error) &&
                           CheckManifestAgainstEntries(data, bytes.size(), manifest, error);
    const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(descriptor, 0);
    // With the offset at the end, a reader that did not go back to the start by itself would find
    // no data.
    lseek(descriptor, 0, SEEK_END);
    PackageManifest streamed;
    std::string streamedError;
    // The first call moves the offset, so it is put back to the end before the second. The comma
    // expression drops the result of lseek and yields true, which lets the chain go on to the
    // check.
    const bool fromDescriptor =
        ReadPackageManifest(descriptor, streamed, streamedError) &&
        (lseek(descriptor, 0, SEEK_END), true) &&
        CheckManifestAgainstEntries(descriptor, streamed, streamedError);
    close(descriptor);
    EXPECT_EQ(fromDescriptor, fromBytes) << streamedError;
    // Even the error texts must be equal, on success as on failure, so the two ways of reading
    // cannot drift apart in what they report.
    EXPECT_EQ(streamedError, error);
    // After a refusal the two manifests are not compared, as they need not hold anything useful
    // then.
    if (fromBytes)
    {
        EXPECT_EQ(streamed, manifest);
    }
    return fromBytes;
}
}  // namespace

TEST(PackageManifest, ParsesTheThreeMembersAndIgnoresOthers)
{
    PackageManifest manifest;
    std::string error;
    ASSERT_TRUE(ParsePackageManifest(
        R"({"sku": "ABC", "version": "1.1", "note": {"x": 1},
            "uninstallers": ["opt/abc/uninstall.sh", "opt/abc/bin/remove"]})",
        manifest, error))
        << error;
    EXPECT_EQ(manifest.sku, "ABC");
    EXPECT_EQ(manifest.version, "1.1");
    EXPECT_EQ(manifest.uninstallers,
              (std::vector<std::string>{"opt/abc/uninstall.sh", "opt/abc/bin/remove"}));

    // Parses into the manifest that the first call filled, so a list that is left out must clear
    // the old one rather than keep it. The SKU and the version of four parts also show what is
    // allowed.
    ASSERT_TRUE(
        ParsePackageManifest(R"({"sku": "a-b_c.9", "version": "2.0.1.7"})", manifest, error));
    EXPECT_TRUE(manifest.uninstallers.empty());
}

TEST(PackageManifest, RefusesEveryMalformedManifestWithItsReason)
{
    const struct
    {
        const char* json;
        const char* reason;
    } cases[] = {
        {"", "not JSON"},
        {"[]", "not a JSON object"},
        {R"({"version": "1.0"})", "no \"sku\""},
        {R"({"sku": "A"})", "no \"version\""},
        {R"({"sku": "A", "sku": "B", "version": "1.0"})", "more than one \"sku\""},
        {R"({"sku": {"x": "A"}, "version": "1.0"})", "\"sku\" is not a text"},
        {R"({"sku": "", "version": "1.0"})", "SKU \"\" is not valid"},
        {R"({"sku": "../etc", "version": "1.0"})", "is not valid"},
        {R"({"sku": ".hidden", "version": "1.0"})", "is not valid"},
        {R"({"sku": "a b", "version": "1.0"})", "is not valid"},
        {R"({"sku": "A", "version": "5"})", "version \"5\" is not a version"},
        {R"({"sku": "A", "version": "1.x"})", "is not a version"},
        {R"({"sku": "A", "version": "0.0"})", "is not a version"},
        // Parts the comparison does not read would go unchecked into lines and
        // the receipt: a line break there once forged a line of the helper's log.
        {R"({"sku": "A", "version": "1.2.3.4.5"})", "version \"1.2.3.4.5\" is not a version"},
        {R"({"sku": "A", "version": "1.2.3.0.\n[LOG] forged"})",
         "version \"1.2.3.0.\\n[LOG] forged\" is not a version"},
        {R"({"sku": "A", "version": "1.2\u001b[2J"})", "version \"1.2\\x1b[2J\" is not a version"},
        {R"({"sku": "A", "version": "1.0", "uninstallers": "u.sh"})", "is not a list"},
        {R"({"sku": "A", "version": "1.0", "uninstallers": [["u.sh"]]})", "not a list of paths"},
        {R"({"sku": "A", "version": "1.0", "uninstallers": ["/etc/x"]})", "normal form"},
        {R"({"sku": "A", "version": "1.0", "uninstallers": ["a/../x"]})", "normal form"},
        {R"({"sku": "A", "version": "1.0", "uninstallers": ["./x"]})", "normal form"},
        {R"({"sku": "A", "version": "1.0", "uninstallers": ["a//x"]})", "normal form"},
        {R"({"sku": "A", "version": "1.0", "uninstallers": ["x/"]})", "normal form"},
        {R"({"sku": "A", "version": "1.0", "uninstallers": ["x", "x"]})", "listed twice"},
        {R"({"sku": "A", "version": "1.1", "applies_to": "1.0"})",
         "the manifest is that of a delta, not of a full package"},
        {R"({"sku": "A", "version": "1.1", "applies_to": null})", "that of a delta"},
    };
    for (const auto& item : cases)
    {
        PackageManifest manifest;
        // A marker that shows whether a refused text wrote anything: the manifest may be filled
        // only once all of it has been accepted.
        manifest.sku = "untouched";
        std::string error;
        EXPECT_FALSE(ParsePackageManifest(item.json, manifest, error)) << item.json;
        EXPECT_NE(error.find(item.reason), std::string::npos) << item.json << " gave: " << error;
        EXPECT_EQ(manifest.sku, "untouched") << item.json;
    }
    // One character past the limit, all of them letters, so the length is the only thing wrong
    // with it.
    const std::string longSku(kMaxSkuLength + 1, 'A');
    PackageManifest manifest;
    std::string error;
    EXPECT_FALSE(ParsePackageManifest(R"({"sku": ")" + longSku + R"(", "version": "1.0"})",
                                      manifest, error));
    // An unknown member is otherwise ignored, and its value alone is as long as the limit allows
    // the whole text to be. With the rest around it the text is too large, and nothing else in it
    // gives cause for a refusal.
    EXPECT_FALSE(ParsePackageManifest(
        R"({"sku": "A", "version": "1.0", "pad": ")" + std::string(kMaxManifestBytes, 'x') + "\"}",
        manifest, error));
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
}

TEST(PackageManifest, FormatIsDeterministicAndReadsBack)
{
    PackageManifest manifest;
    manifest.sku = "ABC";
    manifest.version = "1.1";
    // The whole text is fixed, with its indent, the order of its members and the last line break.
    // An empty list is written out rather than left out.
    EXPECT_EQ(FormatPackageManifest(manifest),
              "{\n    \"sku\": \"ABC\",\n    \"version\": \"1.1\",\n    \"uninstallers\": []\n}\n");
    // A quote and a backslash have to be escaped in JSON, so the way back through the parser shows
    // that the path comes out as it went in.
    manifest.uninstallers = {"opt/a \"quoted\"\\path", "opt/b"};
    const std::string text = FormatPackageManifest(manifest);
    EXPECT_EQ(text, FormatPackageManifest(manifest));
    PackageManifest read;
    std::string error;
    ASSERT_TRUE(ParsePackageManifest(text, read, error)) << error << "\n" << text;
    EXPECT_EQ(read, manifest);
}

TEST(PackageManifest, IsReadFromTheFirstEntryOfPlainAndCompressedPackages)
{
    kt::TempDir folder;
    // The reader is not told which format it gets; the same path is used for both, so the name
    // gives no hint either.
    for (const auto format : {ArchiveFormat::Tar, ArchiveFormat::TarGzip})
    {
        const std::string package = folder / "product.pkg";
        // WithManifest puts the manifest in front of the given entries, which is where the reader
        // looks for it. The listed uninstaller is also packed as a file, as the check of the
        // entries demands.
        kt::WriteArchive(package,
                         kt::WithManifest({{"opt/p/uninstall.sh", "#!/bin/sh\n"}}, "PROD", "2.3",
                                          {"opt/p/uninstall.sh"}),
                         format);
        PackageManifest manifest;
        std::string error;
        ASSERT_TRUE(ReadFromFile(package, manifest, error)) << error;
        EXPECT_EQ(manifest.sku, "PROD");
        EXPECT_EQ(manifest.version, "2.3");
        EXPECT_EQ(manifest.uninstallers, std::vector<std::string>{"opt/p/uninstall.sh"});
    }
}

TEST(PackageManifest, PackagesWhoseManifestIsMissingMisplacedOrInconsistentAreRefused)
{
    kt::TempDir folder;
    // Names bin/u.sh as an uninstaller, so rows with this manifest need the script as well, unless
    // its absence is the point.
    const ArchiveEntry manifest = kt::ManifestEntry("PROD", "1.0", {"bin/u.sh"});
    const ArchiveEntry script = {"bin/u.sh", "#!/bin/sh\n"};
    // Rows that keep a valid manifest in front pass the first step of ReadFromFile and fail in the
    // second. Names are compared in normal form: "./+MANIFEST" is reported as "+MANIFEST". An
    // uninstaller has to be a regular file: a link is refused even when it leads to a file of the
    // package, and a later link of the same name overrules the file before it.
    const struct
    {
        const char* name;
        std::vector<ArchiveEntry> entries;
        const char* reason;
    } cases[] = {
        {"no manifest", {script}, "first entry is not the file +MANIFEST"},
        {"manifest second", {script, manifest}, "first entry is not the file +MANIFEST"},
        {"manifest folder",
         {{"+MANIFEST", "", ArchiveEntry::Kind::Folder}, script},
         "first entry is not the file +MANIFEST"},
        {"manifest in a folder", {{"x/+MANIFEST", manifest.content}, script}, "first entry"},
        {"empty package", {}, "no entry"},
        {"bad manifest", {{"+MANIFEST", R"({"sku": "P"})"}, script}, "no \"version\""},
        {"too large",
         {{"+MANIFEST", std::string(kMaxManifestBytes + 1, ' ')}, script},
         "larger than"},
        {"second manifest", {manifest, script, {"./+MANIFEST", "{}"}}, "entry \"+MANIFEST\" has a name the installer keeps for itself"},
        {"a delta's patch", {manifest, script, {"+PATCHES/1", "x"}}, "entry \"+PATCHES/1\" has a name the installer keeps for itself"},
        {"a delta's manifest",
         {{"+MANIFEST", R"({"sku": "P", "version": "1.1", "applies_to": "1.0"})"}, script},
         "the manifest is that of a delta, not of a full package"},
        {"uninstaller missing", {manifest, {"bin/other.sh", "x"}}, "is not a file of the package"},
        {"uninstaller is a link",
         {manifest, {"bin/real.sh", "x"}, {"bin/u.sh", "real.sh", ArchiveEntry::Kind::Link}},
         "is not a file of the package"},
        {"uninstaller replaced by a link",
         {manifest, script, {"bin/u.sh", "/bin/true", ArchiveEntry::Kind::Link}},
         "is not a file of the package"},
    };
    for (const auto& item : cases)
    {
        const std::string package = folder / "p.pkg";
        kt::WriteArchive(package, item.entries, ArchiveFormat::Tar);
        PackageManifest read;
        std::string error;
        EXPECT_FALSE(ReadFromFile(package, read, error)) << item.name;
        EXPECT_NE(error.find(item.reason), std::string::npos) << item.name << " gave: " << error;
    }
    PackageManifest read;
    std::string error;
    // Bytes that are no archive at all must give a plain refusal. The message is left open here,
    // unlike in the table.
    const std::string garbage = "not an archive at all";
    EXPECT_FALSE(ReadPackageManifest(reinterpret_cast<const unsigned char*>(garbage.data()),
                                     garbage.size(), read, error));
}

// Each part of the rule at its bound: the last name it allows and the first
// it refuses, so a part dropped or moved by one byte fails here.
TEST(EntryNames, EachPartOfTheRuleHoldsAtItsBound)
{
    // Builds a path of count components of equal length, so its size is count * bytes plus count -
    // 1 slashes. 16 of 255 give 4,080 + 15 = 4,095 bytes, and 17 of 240 give 4,080 + 16 = 4,096.
    // No component passes 255 bytes, so the long one breaks the rule for the whole length alone.
    const auto joined = [](size_t count, size_t bytes)
    {
        std::string path(bytes, 'p');
        for (size_t i = 1; i < count; ++i)
            path += "/" + std::string(bytes, 'p');
        return path;
    };
    const std::string utf8 = "its name is not UTF-8";
    const std::string control = "its name holds a control character";
    const std::string component = "its name has a component longer than 255 bytes";
    const std::string length = "its name is longer than 4095 bytes";
    // The UTF-8 rows cover lone and cut sequences, overlong forms, surrogates and values past
    // U+10FFFF, whose own encoding is allowed in the third row. Control characters include 0x7f
    // and the two-byte range from U+0080 to U+009F; U+00A0, right after it, is allowed.
    const struct
    {
        std::string name;
        std::string fault;  // empty: allowed
    } cases[] = {
        {"opt/product/payload.txt", ""},
        {kt::LongLegalEntryName(), ""},
        {"caf\xc3\xa9/\xf0\x9f\x93\xa6/\xf4\x8f\xbf\xbf/\xef\xbf\xbd/\xc2\xa0", ""},
        {"caf\xe9", utf8},
        {"\xc3", utf8},
        {"\xe6\x97/x", utf8},
        {"\x80", utf8},
        {"\xc0\xaf", utf8},
        {"\xe0\x80\xaf", utf8},
        {"\xed\xa0\x80", utf8},
        {"\xf4\x90\x80\x80", utf8},
        {"\xf8\x88\x80\x80\x80", utf8},
        {"\xff", utf8},
        {"a\x01", control},
        {"a\tb", control},
        {"a\x1f", control},
        {"a\x7f", control},
        {"a\xc2\x85", control},
        {"a\xc2\x9f", control},
        {std::string(255, 'c'), ""},
        {std::string(256, 'c'), component},
        {"a/" + std::string(256, 'c') + "/b", component},
        {joined(16, 255), ""},      // 4,095 bytes
        {joined(17, 240), length},  // 4,096 bytes
    };
    for (const auto& c : cases)
    {
        // The trace uses the escaped form because the raw name may be invalid UTF-8 or hold
        // control characters, which would garble the test's output.
        SCOPED_TRACE(ShownEntryName(c.name));
        // EntryNameFault gives the bare reason, and EntryNameRefusal wraps it in a sentence with
        // the shown name. Both are empty for an allowed name, so either can serve as the test.
        EXPECT_EQ(EntryNameFault(c.name), c.fault);
        EXPECT_EQ(EntryNameRefusal(c.name),
                  c.fault.empty()
                      ? ""
                      : "entry \"" + ShownEntryName(c.name) + "\" cannot be installed: " + c.fault);
    }
    // Ties the two lengths used in the table to the constant: should the limit change, this fails
    // and points at the rows to adjust.
    EXPECT_EQ(joined(16, 255).size(), kMaxEntryNameBytes);
    EXPECT_EQ(joined(17, 240).size(), kMaxEntryNameBytes + 1);
}

// A refusal is one line that a terminal shows as it is: nothing it holds
// moves the cursor or breaks the line, and its length stays bounded.
TEST(EntryNames, AreShownEscapedAndCut)
{
    // Escapes work byte by byte, so U+0085 becomes two of them, while a valid character such as
    // the é stays as it is. The backslash is escaped too, or a name that holds the four characters
    // \x0a would look the same as one with a line break.
    const struct
    {
        std::string name;
        // Up to 120 bytes are shown whole; longer names keep the first 80 and the last 40 around
        // three dots. When a cut would fall inside a character, the head gives it up and the tail
        // takes all of it: in the last two rows the head shrinks to 79 bytes and the tail grows to
        // 42.
        std::string shown;
    } cases[] = {
        {"opt/caf\xc3\xa9", "opt/caf\xc3\xa9"},
        {"opt/caf\xe9", "opt/caf\\xe9"},
        {"a\nb\rc\x1b[2J", "a\\x0ab\\x0dc\\x1b[2J"},
        {"a\x7f\xc2\x85", "a\\x7f\\xc2\\x85"},
        {"back\\slash", "back\\x5cslash"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {std::string(120, 'x'), std::string(120, 'x')},
        {std::string(121, 'x'), std::string(80, 'x') + "..." + std::string(40, 'x')},
        // A cut never splits a character into escaped bytes.
        {std::string(79, 'x') + "\xc3\xa9" + std::string(100, 'y'),
         std::string(79, 'x') + "..." + std::string(40, 'y')},
        {std::string(100, 'x') + "\xe6\x97\xa5" + std::string(39, 'y'),
         std::string(80, 'x') + "...\xe6\x97\xa5" + std::string(39, 'y')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShownEntryName(c.name), c.shown);
}

TEST(SignPackage, RefusesAPackageWithoutAValidManifestAndSignsOneWithIt)
{
    kt::TempDir folder;
    // The underscore is there because unsigned, like signed further down, is a keyword.
    const std::string unsigned_ = folder / "plain.pkg";
    kt::WriteArchive(unsigned_, {{"bin/tool", "x"}}, ArchiveFormat::Tar);
    // The program's path is given twice: once as the file to run and once as the first of its
    // arguments.
    const auto refused = kt::RunProcess(
        KORVANE_SIGN_PACKAGE, {KORVANE_SIGN_PACKAGE, kt::DevelopmentPrivateKey(), unsigned_});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.err.find("sign-package: " + unsigned_ + ": the package has no manifest"),
              std::string::npos)
        << refused.err;
    // A refused package must not leave a signature behind, since a .sig file beside it would make
    // it look signed.
    EXPECT_FALSE(boost::filesystem::exists(unsigned_ + ".sig"));

    const std::string good = folder / "good.pkg";
    kt::WriteArchive(good, kt::WithManifest({{"bin/tool", "x"}}, "TOOL", "1.2"),
                     ArchiveFormat::Tar);
    const auto signed_ = kt::RunProcess(KORVANE_SIGN_PACKAGE,
                                        {KORVANE_SIGN_PACKAGE, kt::DevelopmentPrivateKey(), good});
    EXPECT_EQ(signed_.exitStatus, 0) << signed_.err;
    // Comparing for equality works because the same key and the same bytes give the same
    // signature. It covers the archive file as it lies on disk, not the entries in it.
    EXPECT_EQ(kt::ReadFile(good + ".sig"), kt::SignatureOf(kt::ReadFile(good)));
}

// The installer gives what it creates no set-id or sticky bits and no write
// for group and others; signing says so for each such bit alone, and not for
// the usual modes or for a link (whose mode means nothing).
TEST(SignPackage, SaysWhichModesTheInstallerTakesAway)
{
    struct Case
    {
        ArchiveEntry entry;
        std::string change;  // what the note names, or empty for no note
    };
    const auto file = ArchiveEntry::Kind::File;
    // Each bit to be removed appears alone on top of a usual mode: 04000, 02000, 01000, 0020 and
    // 0002, together 07022. Clearing those turns 04755 into 0755 and 0664 into 0644. The note
    // prints four octal digits and ends a folder's name with a slash.
    const Case cases[] = {
        {{"bin/tool", "x", file, 0644}, ""},
        {{"bin/tool", "x", file, 0755}, ""},
        {{"bin/tool", "x", ArchiveEntry::Kind::Link, 0777}, ""},
        {{"bin/tool", "x", file, 0664}, "bin/tool: 0664 -> 0644"},
        {{"bin/tool", "x", file, 0646}, "bin/tool: 0646 -> 0644"},
        {{"bin/tool", "x", file, 04755}, "bin/tool: 4755 -> 0755"},
        {{"bin/tool", "x", file, 02755}, "bin/tool: 2755 -> 0755"},
        {{"bin/tool", "", ArchiveEntry::Kind::Folder, 01755}, "bin/tool/: 1755 -> 0755"},
    };
    kt::TempDir folder;
    for (const auto& c : cases)
    {
        const std::string package = folder / "p.pkg";
        kt::WriteArchive(package, kt::WithManifest({c.entry}, "TOOL", "1.2"), ArchiveFormat::Tar);
        const auto run = kt::RunProcess(
            KORVANE_SIGN_PACKAGE, {KORVANE_SIGN_PACKAGE, kt::DevelopmentPrivateKey(), package});
        // Modes that will be cut down are reported, but they do not stop the signing.
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        // The whole output is compared, so a row without a change also proves that no note was
        // printed. The count of one entry holds because the manifest that WithManifest adds has a
        // mode needing no note.
        std::string expected = "signed " + package + " -> " + package + ".sig\n";
        if (!c.change.empty())
            expected +=
                "  the installer gives 1 entry no set-id bits and no write permission for "
                "group and others (" +
                c.change + ")\n";
        EXPECT_EQ(run.out, expected) << c.entry.mode;
    }
}

// The rule's every part refuses signing, one line naming the entry, and no
// signature is written; a long name within it is signed.
TEST(SignPackage, RefusesEntryNamesTheInstallerCannotHold)
{
    kt::TempDir folder;
    const std::string package = folder / "p.pkg";
    // The names come from the support code, so the program is held to the same rule as
    // EntryNameFault.
    for (const auto& refused : kt::RefusedEntryNames())
    {
        SCOPED_TRACE(refused.label);
        // The bad name follows a good one, so the program has to look past the first entries to
        // find it.
        kt::WriteArchive(package,
                         kt::WithManifest({{"opt/product/payload.txt", "x"}, {refused.name, "x"}},
                                          "TOOL", "1.2"),
                         ArchiveFormat::Tar);
        const auto run = kt::RunProcess(
            KORVANE_SIGN_PACKAGE, {KORVANE_SIGN_PACKAGE, kt::DevelopmentPrivateKey(), package});
        EXPECT_EQ(run.exitStatus, 1);
        // The whole error output must match, which rules out a second line and shows that the name
        // was escaped before it was printed.
        EXPECT_EQ(run.err, "sign-package: " + package + ": entry \"" + refused.shown +
                               "\" cannot be installed: " + refused.fault + "\n");
        EXPECT_FALSE(boost::filesystem::exists(package + ".sig"));
    }
    // The allowed name has to come last: its run leaves a .sig at the path that the loop expects
    // to be free of one.
    kt::WriteArchive(package, kt::WithManifest({{kt::LongLegalEntryName(), "x"}}, "TOOL", "1.2"),
                     ArchiveFormat::Tar);
    const auto run = kt::RunProcess(KORVANE_SIGN_PACKAGE,
                                    {KORVANE_SIGN_PACKAGE, kt::DevelopmentPrivateKey(), package});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(kt::ReadFile(package + ".sig"), kt::SignatureOf(kt::ReadFile(package)));
}
