// korvane-release: turns a product's payload folder into a published, signed
// release in its catalog folder: the package with its manifest, the
// signature, the disk image, and the product's catalog entry.
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "korvane-release/RecordCommands.h"
#include "korvane-release/RecordLifetime.h"
#include "korvane-release/Release.h"
#include "korvane-release/ReleaseDeltas.h"

namespace
{
// Printed by all three forms of the command: on standard output with status 0 for --help, and on
// standard error with status 2, below the message, when the arguments are refused. Work that fails
// later prints its message alone. The limits and defaults named here are plain text, not taken
// from constants such as kMaxDeltasPerRelease, so a change of a limit has to be made here as well.
const char* const kUsage =
    R"(Usage: korvane-release --key KEY.pem --catalog CATALOG_DIR --sku SKU --version VERSION
                       [--name NAME] [--product-page URL] [--notes FILE]
                       [--uninstaller PATH]... [--trusted-keys FILE] [--allow-same]
                       [--at-root] [--expires-in DURATION] [--previous-keys FILE]
                       [--deltas N] [--max-delta-share F]
                       PAYLOAD_DIR
       korvane-release refresh --key KEY.pem --catalog CATALOG_DIR
                       [--expires-in DURATION] [--previous-keys FILE]
       korvane-release record --key KEY.pem --catalog CATALOG_DIR --sku SKU
                       [--expires-in DURATION] [--previous-keys FILE]

Publishes one release of the product SKU into the catalog folder that
resources-server serves and exports:
  CATALOG_DIR/files/SKU_V.pkg      the package: a tar archive whose first entry,
                                   +MANIFEST, names the SKU, the version and the
                                   uninstallers, followed by PAYLOAD_DIR as it
                                   lands below the install target
  CATALOG_DIR/files/SKU_V.pkg.sig  its Ed25519 signature, made with KEY.pem
  CATALOG_DIR/files/SKU_V.dmg      the disk image (ISO 9660) holding both
  CATALOG_DIR/files/SKU_V_from_W.delta.pkg (and .sig)
                                   a delta from each of the last N releases W
                                   whose packages files/ keeps: a signed package
                                   whose manifest names the version it applies
                                   to and, per changed file, a zstd patch
                                   against W's file, the whole new file, or its
                                   removal; served as it is, without an image
  CATALOG_DIR/soft/SKU.release     the release record, signed with KEY.pem: the
                                   SKU, the version, the image's, the package's
                                   and the deltas' names, sizes and SHA-256, an
                                   expiry and a serial one higher than the last
                                   record's
  CATALOG_DIR/soft/SKU.json        the product's entry: version, permalink, size
                                   and MD5 of the image, and the deltas (from
                                   which version, permalink, size, MD5); other
                                   members are kept
(V is VERSION as given: SKU 2.1.0 writes SKU_2.1.0.dmg, and no two releases
share a name). The same inputs give the same bytes: every time stamp is
SOURCE_DATE_EPOCH when it is set, else the release's time, recorded in the
entry as release_time and used again when the same version is published again.
Only the record differs: its expiry counts from the real clock (it says how
fresh the release is) and its serial grows with every signing.

Updaters refuse a record past its expiry, so sign the records again before
they expire, daily for example:
  refresh   signs every record of the catalog again with a new expiry and the
            next serial, without touching images or packages. Each record must
            be signed by KEY.pem (or a key of --previous-keys), name the
            version its entry announces and the image its entry's permalink
            names, with the recorded size, and list the deltas its entry lists,
            each file with its recorded size; the deltas stay in the record. A
            record that fails is left as it is and named on standard error
            (exit status 1), the others are refreshed.
  record    makes the record of a product whose image was made by other means:
            reads the image that soft/SKU.json names below files/, finds the
            one package it holds (with its .sig), checks that the package's
            manifest releases SKU at the entry's version, hashes the image and
            the package, and the deltas the entry lists (each below files/, a
            delta of SKU from its from_version to the entry's version), and
            writes soft/SKU.release.

Options:
  --key KEY.pem         the maker's Ed25519 private key (openssl genpkey
                        -algorithm ed25519)
  --catalog DIR         the catalog folder (created when missing)
  --sku SKU             the product's SKU: letters, digits, '.', '_', '-'
  --version VERSION     two to four numbers separated by dots; must be newer
                        than the catalog's current version of SKU
  --name NAME           the product's name in a new entry (default: SKU), or a
                        new name for an existing one
  --product-page URL    the product's page (resources_site_link)
  --notes FILE          this release's notes, HTML (release_notes_html); a new
                        version without it has no notes, and says so
  --uninstaller PATH    a payload file (relative to PAYLOAD_DIR) that the
                        helper may later run as an uninstaller; may be repeated
  --trusted-keys FILE   the trusted key set that the shipped updater carries
                        (libexec/korvane/package-keys.pem): a release that
                        those keys would refuse is refused here
  --allow-same          publish the catalog's current version again (only
                        with the same bytes: published names never change)
  --at-root             let the payload put entries at the root of the target
                        other than the system's folders (opt, usr, etc, ...)
  --expires-in DURATION how long the record holds from now: a whole number
                        and one unit, s, m, h or d (3600s, 90m, 36h, 7d), from
                        1s to 366d (default 7d)
  --previous-keys FILE  public keys (PEM) that may have signed the records
                        already in the catalog, when KEY.pem replaced an
                        earlier key; a record signed by no key is refused
                        (and an old package is used for a delta only when
                        KEY.pem or one of these keys signed it)
  --deltas N            make deltas from the last N releases older than
                        VERSION whose packages files/ keeps (default 2; 0 makes
                        none; at most 16); a release whose package is missing,
                        not a file, not signed by the key or not of SKU at its
                        version gets none, and is named on standard error
  --max-delta-share F   publish no delta larger than F times the full image
                        (default 0.5, from 0.001 to 1); each one left out is
                        named on standard error, with its size
  --help                show this text

Refused before anything is written: a key that is not an Ed25519 private key,
a version that is not newer, a payload holding a device file, FIFO, socket,
hard link or a link out of the payload, a payload name that is not UTF-8,
holds a control character or is longer than 4095 bytes, an uninstaller that
is not a payload file, a catalog folder that cannot be written, a file name
that another entry of the catalog already names, a key that the trusted key
set does not hold, a record already in the catalog that is not a file, does
not read, or was not signed by KEY.pem as it is (someone who can write the
catalog may have edited it). A payload file that changes while it is packed
fails the release, naming the file. Payloads of 64 MiB or more report how far
packing has come on standard error. A payload folder named "refresh" or
"record" is given as ./refresh or ./record.
)";

// Accepts one or two digits and nothing else, up to kMaxDeltasPerRelease. "0" is valid and asks
// for no deltas, and "07" gives 7, while "-1", "2x", "007" and an empty text are refused with the
// option's own message.
size_t ParseDeltaCount(const std::string& text)
{
    // The order of the tests matters: they stop at the first that holds, so std::stoul sees one or
    // two digits here. It can then neither overflow nor throw a message of its own, nor pass over
    // a sign or trailing letters, which it would accept.
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(text) > Korvane::Release::kMaxDeltasPerRelease)
        throw std::invalid_argument("--deltas takes a whole number from 0 to " +
                                    std::to_string(Korvane::Release::kMaxDeltasPerRelease) +
                                    ", not " + text);
    return std::stoul(text);
}

// Gives the share as a fraction, with both 0.001 and 1 allowed. ".25" gives 0.25; "1.5" and "0"
// fail the range, "1e-1" and "50%" fail the check of characters. Comparing find with rfind lets
// through a text with one dot or none, since without a dot both give npos.
double ParseDeltaShare(const std::string& text)
{
    // Plain decimals only: "0.5", "1", ".25".
    const bool plain = !text.empty() && text.size() <= 8 &&
                       text.find_first_not_of("0123456789.") == std::string::npos &&
                       text.find('.') == text.rfind('.') && text != ".";
    // std::strtod would also read "nan", "inf", hexadecimal and exponents, and would stop silently
    // at the first character it cannot use, so it gets only text that passed as plain. Other text
    // leaves 0 here, which is not returned because the next test throws.
    const double share = plain ? std::strtod(text.c_str(), nullptr) : 0;
    if (!plain || share < 0.001 || share > 1)
        throw std::invalid_argument("--max-delta-share takes a share of the full image from 0.001 "
                                    "to 1, such as 0.5, not " + text);
    return share;
}

// Reads the arguments of a release from left to right, then checks that the required ones are
// there. Throws std::invalid_argument for what it refuses. When help is set, the options are
// returned half filled and unchecked, so the caller must look at help before it uses them.
Korvane::Release::ReleaseOptions Parse(int argc, char** argv, bool& help)
{
    Korvane::Release::ReleaseOptions options;
    std::vector<std::string> operands;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        // Ends the parsing at once, so --help works without the required options. An argument
        // refused further left still wins: "--bogus x --help" reports the unknown option.
        if (argument == "--help" || argument == "-h")
        {
            help = true;
            return options;
        }
        // The two switches take no value, so they are handled before the code below, which
        // consumes the next argument as one.
        if (argument == "--allow-same" || argument == "--at-root")
        {
            (argument == "--allow-same" ? options.allowSame : options.atRoot) = true;
            continue;
        }
        // Whatever does not start with two dashes is an operand, a single-dash word such as "-x"
        // included. Operands may stand between options; their number is checked after the loop,
        // once all are known.
        if (argument.rfind("--", 0) != 0)
        {
            operands.push_back(argument);
            continue;
        }
        // Without this test an option at the end of the line would read past the last argument. It
        // comes before the option's name is looked at, so an unknown option in last place is
        // reported as lacking a value.
        if (i + 1 >= argc)
            throw std::invalid_argument(argument + " needs a value");
        // Moves the loop past the value, which is taken as it stands even when it begins with
        // dashes: "--name --help" sets the name to "--help". When an option is repeated the last
        // value counts, except for --uninstaller, which collects them.
        const std::string value = argv[++i];
        if (argument == "--key")
            options.key = value;
        else if (argument == "--catalog")
            options.catalog = value;
        else if (argument == "--sku")
            options.sku = value;
        else if (argument == "--version")
            options.version = value;
        else if (argument == "--name")
            options.name = value;
        else if (argument == "--uninstaller")
            options.uninstallers.push_back(value);
        else if (argument == "--trusted-keys")
            options.trustedKeys = value;
        else if (argument == "--product-page")
            options.productPage = value;
        else if (argument == "--notes")
            options.notesFile = value;
        else if (argument == "--expires-in")
            options.lifetime = Korvane::Release::ParseRecordLifetime(value);
        else if (argument == "--previous-keys")
            options.previousKeys = value;
        else if (argument == "--deltas")
            options.deltas = ParseDeltaCount(value);
        else if (argument == "--max-delta-share")
            options.maxDeltaShare = ParseDeltaShare(value);
        else
            throw std::invalid_argument("unknown option " + argument);
    }
    // Pairs each required option with a pointer to its field, so the values are tested in place
    // without copies. They are tested for being empty, so "--sku" followed by an empty argument is
    // refused like a missing --sku. The first one lacking, in this order, is the one reported.
    for (const auto& [flag, value] :
         {std::pair<const char*, const std::string*>{"--key", &options.key},
          {"--catalog", &options.catalog},
          {"--sku", &options.sku},
          {"--version", &options.version}})
    {
        if (value->empty())
            throw std::invalid_argument(std::string(flag) + " is required");
    }
    // Both no folder and a second one are refused. A second operand is often the rest of a path
    // with a space in it that was not quoted.
    if (operands.size() != 1)
        throw std::invalid_argument("expected one PAYLOAD_DIR");
    options.payload = operands[0];
    return options;
}

// "refresh" and "record": the key, the catalog, the lifetime, and for
// record the SKU.
Korvane::Release::RecordOptions ParseRecordCommand(int argc, char** argv, bool withSku, bool& help)
{
    Korvane::Release::RecordOptions options;
    // Starts at 2 because argv[1] is the command word itself, which main has already matched.
    for (int i = 2; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h")
        {
            help = true;
            return options;
        }
        // These commands take no operands, since they work from what the catalog holds; a payload
        // folder given here by habit is refused rather than ignored.
        if (argument.rfind("--", 0) != 0)
            throw std::invalid_argument(std::string("unexpected ") + argument + " after " +
                                        argv[1]);
        if (i + 1 >= argc)
            throw std::invalid_argument(argument + " needs a value");
        const std::string value = argv[++i];
        // The value has already been consumed when the name is compared. With withSku false, --sku
        // falls through to the last branch, so "refresh --sku X" is refused as an unknown option
        // of refresh instead of seeming to limit the refresh to one product.
        if (argument == "--key")
            options.key = value;
        else if (argument == "--catalog")
            options.catalog = value;
        else if (argument == "--sku" && withSku)
            options.sku = value;
        else if (argument == "--expires-in")
            options.lifetime = Korvane::Release::ParseRecordLifetime(value);
        else if (argument == "--previous-keys")
            options.previousKeys = value;
        else
            throw std::invalid_argument("unknown option " + argument + " of " + argv[1]);
    }
    if (options.key.empty())
        throw std::invalid_argument("--key is required");
    if (options.catalog.empty())
        throw std::invalid_argument("--catalog is required");
    // Only record needs a SKU; for refresh the field stays as RecordOptions set it.
    if (withSku && options.sku.empty())
        throw std::invalid_argument("--sku is required");
    return options;
}

// Runs "refresh" or "record" and gives the exit status: 0 when done, 1 when the work failed, 2
// when the arguments were refused. Called only when argv[1] is one of the two words, so what is
// not "record" below is "refresh".
int RunRecordCommand(int argc, char** argv)
{
    const std::string command = argv[1];
    Korvane::Release::RecordOptions options;
    bool help = false;
    // Parsing has a try block of its own so that a mistake in the arguments shows the usage and
    // gives 2, while an error of the work below gives 1 without burying its message under the
    // usage.
    try
    {
        options = ParseRecordCommand(argc, argv, command == "record", help);
    }
    catch (const std::exception& error)
    {
        std::cerr << "korvane-release: " << error.what() << "\n\n" << kUsage;
        return 2;
    }
    // Has to come before the options are used: after --help they may lack the key and the catalog.
    if (help)
    {
        std::cout << kUsage;
        return 0;
    }
    try
    {
        if (command == "record")
        {
            Korvane::Release::MakeRecord(options, std::cout);
            return 0;
        }
        // Any result other than 0 becomes 1. Returned as it is, it could be cut to its low eight
        // bits by the system, and 256 would then read as success.
        return Korvane::Release::RefreshRecords(options, std::cout, std::cerr) == 0 ? 0 : 1;
    }
    catch (const std::exception& error)
    {
        std::cerr << "korvane-release: " << error.what() << std::endl;
    }
    // Reached only from the handler above; both commands return inside the try block when they do
    // not throw.
    return 1;
}
}  // namespace

int main(int argc, char** argv)
{
    // The command word counts only as the first argument and only when it matches exactly.
    // "./refresh" is therefore parsed as a payload folder, and so is "refresh" after an option and
    // its value. The argc test comes first because without arguments argv[1] is a null pointer.
    if (argc > 1 && (std::string(argv[1]) == "refresh" || std::string(argv[1]) == "record"))
        return RunRecordCommand(argc, argv);
    Korvane::Release::ReleaseOptions options;
    bool help = false;
    // Same statuses as RunRecordCommand: 2 with the usage for refused arguments, 1 with the
    // message alone when publishing fails. A script can tell a wrong call from a failed release by
    // them.
    try
    {
        options = Parse(argc, argv, help);
    }
    catch (const std::exception& error)
    {
        std::cerr << "korvane-release: " << error.what() << "\n\n" << kUsage;
        return 2;
    }
    // Tested before publishing, since Parse skips its checks of the required options after --help.
    if (help)
    {
        std::cout << kUsage;
        return 0;
    }
    try
    {
        // Failure is reported by exception alone, so returning from this call means status 0. The
        // second stream takes remarks that do not fail the release, such as a delta left out, and
        // keeps them apart from standard output.
        Korvane::Release::PublishRelease(options, std::cout, std::cerr);
        return 0;
    }
    catch (const std::exception& error)
    {
        std::cerr << "korvane-release: " << error.what() << std::endl;
    }
    return 1;
}
