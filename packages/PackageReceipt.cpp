/*
 * Turns the receipts of installed packages into JSON text and back, and finds them in a folder
 * that holds one file per SKU. Reading goes from ReadReceipt through a size-limited file read to
 * ParsePackageReceipt, which fills a local object and hands it over only after its checks have
 * passed. Writing goes through FormatReadableReceipt, which parses its own output again before
 * giving it out. Failures return false with a message, and ReadReceipt uses an empty message to
 * mean that no receipt exists.
 */
#include "packages/PackageReceipt.h"

#include <dirent.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "basictools/JsonReader.h"
#include "packages/JsonText.h"
#include "packages/PackageManifest.h"
#include "packages/VersionToNumber.h"

namespace Korvane::Packages
{

const char* const kReceiptExtension = ".receipt";

namespace
{
using Tree = boost::property_tree::ptree;

// Upper-case digits are refused, so a digest has just one accepted spelling and can be compared as
// plain text.
bool IsHexDigest(const std::string& text)
{
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Clears ok on a fault but never sets it, so several calls can share one flag that is tested once
// at the end.
std::string Text(const Tree& tree, const char* name, bool& ok)
{
    // A property tree keeps repeated names, so a count other than 1 catches both a missing and a
    // doubled member. Children mean an object or list where text is expected.
    if (tree.count(name) != 1 || !tree.find(name)->second.empty())
    {
        ok = false;
        return {};
    }
    return tree.find(name)->second.data();
}

// Appends to files as it goes, so a failure can leave part of the list behind; the caller passes a
// field of a local object that it then drops.
bool ReadEntries(const Tree& list, std::vector<ReceiptEntry>& files, std::string& error)
{
    std::set<std::string> seen;
    for (const auto& [key, item] : list)
    {
        // Elements of a JSON list have empty keys in the tree; a named key means an object stands
        // where the list should be.
        bool ok = key.empty();
        ReceiptEntry entry;
        entry.path = Text(item, "path", ok);
        // Tests for any number of link members, so that a doubled one still reaches Text and is
        // refused there.
        const bool isLink = item.count("link") != 0;
        if (isLink)
            entry.link = Text(item, "link", ok);
        else
            entry.sha256 = Text(item, "sha256", ok);
        if (!ok || !IsNormalPayloadPath(entry.path) ||
            (isLink ? entry.link.empty() : !IsHexDigest(entry.sha256)))
        {
            error = "a file of the receipt is not valid";
            return false;
        }
        if (!seen.insert(entry.path).second)
        {
            error = "the receipt lists \"" + entry.path + "\" twice";
            return false;
        }
        files.push_back(entry);
    }
    return true;
}

// Has three outcomes: true with the text, false with an error, or false with error still empty
// when the file does not exist. The caller must pass an empty error, or the last two can't be told
// apart.
bool ReadSmallRegularFile(const std::string& path, size_t limit, long requiredOwner,
                          std::string& text, std::string& error)
{
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from waiting for a writer if the path is a FIFO.
    const int file = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
    {
        if (errno != ENOENT)
            error = "cannot read the receipt " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat status
    {
    };
    // Examines the open descriptor rather than the path, so the type, owner and size belong to the
    // very file that is read below.
    bool ok = fstat(file, &status) == 0 && S_ISREG(status.st_mode);
    if (!ok)
        error = "the receipt " + path + " is not a regular file";
    else if (requiredOwner != kAnyOwner && (static_cast<long>(status.st_uid) != requiredOwner ||
                                            (status.st_mode & (S_IWGRP | S_IWOTH)) != 0))
    {
        ok = false;
        error = "the receipt " + path + " may be changed by someone other than user " +
                std::to_string(requiredOwner);
    }
    else if (static_cast<uint64_t>(status.st_size) > limit)
    {
        ok = false;
        error = "the receipt " + path + " is larger than " + std::to_string(limit) + " bytes";
    }
    text.clear();
    char buffer[65536];
    while (ok)
    {
        const ssize_t got = read(file, buffer, sizeof buffer);
        // A signal interrupted the read before any data came, so it is simply tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            // Zero is the end of the file and a success; a negative result is a read error, which
            // gets its message after the loop.
            ok = got == 0;
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
        // The file can grow after fstat, so the limit is enforced again on what was really read.
        if (text.size() > limit)
        {
            ok = false;
            error = "the receipt " + path + " is larger than " + std::to_string(limit) + " bytes";
        }
    }
    close(file);
    if (!ok && error.empty())
        error = "cannot read the receipt " + path;
    return ok;
}
}  // namespace

// Empty when the path is not an uninstaller or has no file entry. In a parsed receipt each
// uninstaller is a listed file with a digest, so there only an unlisted path gives an empty
// result.
std::string PackageReceipt::UninstallerDigest(const std::string& path) const
{
    if (std::find(uninstallers.begin(), uninstallers.end(), path) == uninstallers.end())
        return {};
    for (const auto& entry : files)
        if (entry.path == path)
            return entry.sha256;
    return {};
}

// A folder that can't be opened gives the same empty list as one without receipts. The names come
// in readdir order and are not checked as SKUs here; ReadReceipt does that.
std::vector<std::string> ReceiptSkus(const std::string& folder)
{
    std::vector<std::string> skus;
    DIR* listing = opendir(folder.c_str());
    if (!listing)
        return skus;
    const std::string extension = kReceiptExtension;
    while (const dirent* entry = readdir(listing))
    {
        const std::string name = entry->d_name;
        // The length test comes first so that the subtraction can't wrap, and it also skips a file
        // named just ".receipt". For "abc.receipt", 11 characters less 8 leaves 3, and "abc" is
        // the SKU.
        if (name.size() <= extension.size() ||
            name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
            continue;
        if (skus.size() == kMaxReceipts)
            break;
        skus.push_back(name.substr(0, name.size() - extension.size()));
    }
    closedir(listing);
    return skus;
}

namespace
{
// Optional, so that receipts written before release records still read.
bool ReadReleaseSerial(const Tree& tree, uint64_t& serial, std::string& error)
{
    // A missing member is a success that leaves serial as the caller set it.
    const size_t count = tree.count("release_serial");
    if (count == 0)
        return true;
    const Tree& member = tree.find("release_serial")->second;
    const std::string& text = member.data();
    serial = 0;
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text is refused at
    // once.
    bool valid = count == 1 && member.empty() && !text.empty() && text.size() <= 20;
    for (const char c : text)
    {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. With serial at 1844674407370955161, a digit 5
        // still fits, but for 6 the bound drops to 1844674407370955160 and the number is refused.
        valid = valid && c >= '0' && c <= '9' && serial <= (UINT64_MAX - digit) / 10;
        if (valid)
            serial = serial * 10 + digit;
    }
    // Zero is kept for "no serial": FormatPackageReceipt leaves the member out in that case.
    if (!valid || serial == 0)
    {
        error = "the receipt's release_serial is not a whole number from 1";
        return false;
    }
    return true;
}
}  // namespace

// Joins the parts unchecked; ReadReceipt validates the SKU before calling this.
std::string ReceiptPath(const std::string& folder, const std::string& sku)
{
    return folder + "/" + sku + kReceiptExtension;
}

// The caller's receipt stays untouched on failure, since it is assigned only at the end.
bool ParsePackageReceipt(const std::string& json, PackageReceipt& receipt, std::string& error)
{
    Tree tree;
    try
    {
        ParseJson(json, tree, "receipt", kMaxReceiptBytes, kMaxReceiptValues);
    }
    catch (const boost::property_tree::json_parser::json_parser_error& failure)
    {
        error = "the receipt is not JSON: " + failure.message();
        return false;
    }
    PackageReceipt read;
    // Text at the root means the JSON is a bare value rather than an object.
    bool ok = tree.data().empty();
    read.sku = Text(tree, "sku", ok);
    read.version = Text(tree, "version", ok);
    if (!ok || !IsValidSku(read.sku) || !IsComparableVersion(read.version) ||
        tree.count("files") != 1 || tree.count("uninstallers") > 1)
    {
        error = "the receipt lacks a valid SKU, version or file list";
        return false;
    }
    if (!ReadEntries(tree.find("files")->second, read.files, error) ||
        !ReadReleaseSerial(tree, read.releaseSerial, error))
        return false;
    if (tree.count("uninstallers") == 1)
    {
        for (const auto& [key, item] : tree.find("uninstallers")->second)
        {
            if (!key.empty() || !item.empty())
            {
                error = "the receipt's uninstallers are not a list of paths";
                return false;
            }
            read.uninstallers.push_back(item.data());
        }
    }
    // An uninstaller must be among the files and not be a link, because only then is there a
    // digest for UninstallerDigest to return.
    for (const auto& path : read.uninstallers)
    {
        const auto found = std::find_if(read.files.begin(), read.files.end(),
                                        [&path](const ReceiptEntry& e) { return e.path == path; });
        if (found == read.files.end() || found->IsLink())
        {
            error = "the receipt's uninstaller \"" + path + "\" is not one of its files";
            return false;
        }
    }
    receipt = read;
    return true;
}

// Checks nothing itself; FormatReadableReceipt is the variant that proves the result can be read.
std::string FormatPackageReceipt(const PackageReceipt& receipt)
{
    std::string out = "{\n    \"sku\": ";
    AppendJsonText(out, receipt.sku);
    out += ",\n    \"version\": ";
    AppendJsonText(out, receipt.version);
    if (receipt.releaseSerial > 0)
        out += ",\n    \"release_serial\": " + std::to_string(receipt.releaseSerial);
    out += ",\n    \"files\": [";
    for (size_t i = 0; i < receipt.files.size(); ++i)
    {
        const ReceiptEntry& entry = receipt.files[i];
        out += i == 0 ? "\n        {\"path\": " : ",\n        {\"path\": ";
        AppendJsonText(out, entry.path);
        out += entry.IsLink() ? ", \"link\": " : ", \"sha256\": ";
        AppendJsonText(out, entry.IsLink() ? entry.link : entry.sha256);
        out += "}";
    }
    // An empty list closes on the line where it opened, as "[]"; otherwise the bracket gets its
    // own line.
    out +=
        receipt.files.empty() ? "],\n    \"uninstallers\": [" : "\n    ],\n    \"uninstallers\": [";
    for (size_t i = 0; i < receipt.uninstallers.size(); ++i)
    {
        out += i == 0 ? "\n        " : ",\n        ";
        AppendJsonText(out, receipt.uninstallers[i]);
    }
    out += receipt.uninstallers.empty() ? "]\n}\n" : "\n    ]\n}\n";
    return out;
}

// Refuses, for example, a receipt whose uninstaller is missing from its files. The caller's text
// changes only on success.
bool FormatReadableReceipt(const PackageReceipt& receipt, std::string& text, std::string& error)
{
    std::string formatted = FormatPackageReceipt(receipt);
    PackageReceipt read;
    std::string why;
    if (!ParsePackageReceipt(formatted, read, why))
    {
        error = "its receipt would not read back: " + why;
        return false;
    }
    // Parsing alone is not enough: a value could be accepted and still come back different.
    if (!(read == receipt))
    {
        error = "its receipt would not read back as written";
        return false;
    }
    text = std::move(formatted);
    return true;
}

bool ReadReceipt(const std::string& folder, const std::string& sku, PackageReceipt& receipt,
                 std::string& error, long requiredOwner)
{
    // An old message left in error would make a missing receipt look like a failed read.
    error.clear();
    // Must come before the path is built, since the SKU becomes part of a file name.
    if (!IsValidSku(sku))
    {
        error = "\"" + sku + "\" is not a valid SKU";
        return false;
    }
    const std::string path = ReceiptPath(folder, sku);
    std::string text;
    if (!ReadSmallRegularFile(path, kMaxReceiptBytes, requiredOwner, text, error))
        return false;
    PackageReceipt read;
    if (!ParsePackageReceipt(text, read, error))
    {
        error = path + ": " + error;
        return false;
    }
    // Catches a receipt that was copied or renamed to another SKU's file name.
    if (read.sku != sku)
    {
        error = path + " is the receipt of another SKU, \"" + read.sku + "\"";
        return false;
    }
    receipt = read;
    return true;
}

// Gives the version, or "not_installed" when there is no receipt, or an empty string with error
// set when the receipt can't be used.
std::string InstalledVersion(const std::string& folder, const std::string& sku, std::string& error)
{
    PackageReceipt receipt;
    if (ReadReceipt(folder, sku, receipt, error))
        return receipt.version;
    return error.empty() ? "not_installed" : std::string();
}

}  // namespace Korvane::Packages
