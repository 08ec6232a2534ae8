/*
 * Writes, signs, reads and checks release records. A record file is a JSON envelope: "signed"
 * holds the record's own JSON as a text, and "signature" holds the signature over that text in
 * hexadecimal. Signing formats the record, puts a fixed context line before it and signs the
 * result; ReadReleaseRecord opens the envelope, verifies the same message and only then parses the
 * inner text. ParseReleaseRecord takes the same path without verifying, and CheckReleaseRecord is
 * a separate step that compares a parsed record with what the caller expects. The readers' reasons
 * are sentence fragments, such as: has no "sku" member.
 */
#include "packages/ReleaseRecord.h"

#include <openssl/err.h>

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <memory>

#include "basictools/FailureTexts.h"
#include "basictools/JsonReader.h"
#include "packages/JsonText.h"
#include "packages/PackageManifest.h"
#include "packages/VersionToNumber.h"

namespace Korvane::Packages
{

const char* const kReleaseRecordSuffix = ".release";
// Put before the text when signing and when verifying, so a signature the same key made over other
// bytes does not pass for a record's. Changing one byte of it makes every record signed before
// unreadable to ReadReleaseRecord.
const char* const kRecordContext = "korvane release record v1\n";

namespace
{
using Tree = boost::property_tree::ptree;

constexpr size_t kSha256HexDigits = 64;
constexpr size_t kMaxFileNameBytes = 255;

// Lets a unique_ptr free the digest context on every way out of SignReleaseRecord.
struct ContextFree
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Does not escape: the names given to it here are fixed member names, never text from a record.
std::string Quoted(const char* name)
{
    return std::string("\"") + name + "\"";
}

// The one member of that name, as a text (JSON strings and numbers alike).
bool ReadText(const Tree& tree, const char* name, std::string& text, std::string& error)
{
    // The tree keeps repeated members, so the count tells a missing member from a doubled one. A
    // doubled one is refused, not resolved to the first or last, so that two readers cannot take
    // different values from one record.
    const size_t count = tree.count(name);
    if (count != 1)
    {
        error = count == 0 ? "has no " + Quoted(name) + " member"
                           : "has more than one " + Quoted(name) + " member";
        return false;
    }
    const Tree& member = tree.find(name)->second;
    // A member with children is an object or a list. An empty one has neither children nor data
    // and passes as an empty text, so callers must check the value they get.
    if (!member.empty())
    {
        error = "has a " + Quoted(name) + " that is not a text";
        return false;
    }
    text = member.data();
    return true;
}

bool ReadObject(const Tree& tree, const char* name, const Tree*& object, std::string& error)
{
    const size_t count = tree.count(name);
    if (count != 1)
    {
        error = count == 0 ? "has no " + Quoted(name) + " member"
                           : "has more than one " + Quoted(name) + " member";
        return false;
    }
    // Points into the tree, not to a copy: it is valid only while the tree lives and is unchanged.
    object = &tree.find(name)->second;
    // An object's members all have names; an array's have none.
    if (object->empty() || object->front().first.empty())
    {
        error = "has a " + Quoted(name) + " that is not an object";
        return false;
    }
    return true;
}

// Decimal digits only: no sign, no space, no exponent, within the type.
bool ReadWholeNumber(const std::string& text, uint64_t limit, uint64_t& value)
{
    // 20 digits is the length of the largest uint64_t, 18446744073709551615. Longer texts are
    // refused even when they are only padded with leading zeros.
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so value * 10 + digit can neither wrap nor pass the limit.
        // With limit 9223372036854775807 and value 922337203685477580, a final 7 gives the bound
        // 922337203685477580 and is taken; a final 8 gives 922337203685477579 and is refused.
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

bool IsSha256Hex(const std::string& text)
{
    if (text.size() != kSha256HexDigits)
        return false;
    for (const char c : text)
    {
        // Upper-case digits are refused, so a digest has one spelling and can be compared as text.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// What the updater and root will look for in a folder: one plain name.
bool IsPlainFileName(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxFileNameBytes ||
        name.find('/') != std::string::npos)
        return false;
    return EntryNameFault(name).empty();
}

// The members of a file: its name, size and digest; prefix names it in the
// reason.
bool ReadFileMembers(const Tree& object, const std::string& prefix, ReleaseFile& file,
                     std::string& error)
{
    std::string size;
    // ReadText's reasons do not say which file they speak of, so the prefix goes before them. For
    // the image this gives: "image" has no "size" member.
    if (!ReadText(object, "name", file.name, error) || !ReadText(object, "size", size, error) ||
        !ReadText(object, "sha256", file.sha256, error))
    {
        error = prefix + error;
        return false;
    }
    if (!IsPlainFileName(file.name))
    {
        error = prefix + "has a \"name\" that is not a plain file name";
        return false;
    }
    uint64_t bytes = 0;
    // The limit is that of the signed type of file.size, so the cast below cannot turn negative.
    // An empty file is refused too.
    if (!ReadWholeNumber(size, static_cast<uint64_t>(INT64_MAX), bytes) || bytes == 0)
    {
        error = prefix + "has a \"size\" that is not a whole number of bytes from 1";
        return false;
    }
    file.size = static_cast<int64_t>(bytes);
    if (!IsSha256Hex(file.sha256))
    {
        error = prefix + "has a \"sha256\" that is not 64 lower-case hexadecimal digits";
        return false;
    }
    return true;
}

bool ReadFile(const Tree& tree, const char* name, ReleaseFile& file, std::string& error)
{
    const Tree* object = nullptr;
    if (!ReadObject(tree, name, object, error))
        return false;
    return ReadFileMembers(*object, Quoted(name) + " ", file, error);
}

// The optional list of deltas; none when the member is absent (or an empty
// list, which the tree cannot tell from an empty text).
bool ReadDeltas(const Tree& tree, const ReleaseRecord& record, std::vector<ReleaseDelta>& deltas,
                std::string& error)
{
    // Needs record.version already checked, since each delta's version is compared with it, and
    // deltas empty on entry, since items are appended and compared with those already there.
    const size_t count = tree.count("deltas");
    if (count == 0)
        return true;
    if (count > 1)
    {
        error = "has more than one \"deltas\" member";
        return false;
    }
    const Tree& list = tree.find("deltas")->second;
    // In the tree a list has no data of its own and children without names; a text has data, and
    // an object has named children.
    if (!list.data().empty() || (!list.empty() && !list.front().first.empty()))
    {
        error = "has a \"deltas\" that is not a list";
        return false;
    }
    // Checked before the loop, which also bounds the comparison of every delta with all earlier
    // ones.
    if (list.size() > kMaxRecordDeltas)
    {
        error = "has more than " + std::to_string(kMaxRecordDeltas) + " \"deltas\"";
        return false;
    }
    for (const auto& [key, item] : list)
    {
        if (item.empty() || item.front().first.empty())
        {
            error = "has a \"deltas\" item that is not an object";
            return false;
        }
        ReleaseDelta delta;
        // Read ahead of the file's members, so that the later reasons can name the delta by its
        // version.
        if (!ReadText(item, "from", delta.from, error))
        {
            error = "has a delta that " + error;
            return false;
        }
        // Compared as numbers, not as text: 1.9 is older than 1.10, though it sorts after it as a
        // string. An equal version is refused as well.
        if (!IsComparableVersion(delta.from) ||
            VersionToNumber(delta.from) >= VersionToNumber(record.version))
        {
            error = "has a delta whose \"from\" is not a version older than the record's";
            return false;
        }
        const std::string prefix = "has a delta from " + delta.from + " that ";
        if (!ReadFileMembers(item, prefix, delta.file, error))
            return false;
        for (const auto& earlier : deltas)
        {
            if (VersionToNumber(earlier.from) != VersionToNumber(delta.from))
                continue;
            error = "has two deltas from " + delta.from;
            return false;
        }
        deltas.push_back(std::move(delta));
    }
    return true;
}

bool ParseSignedText(const std::string& text, ReleaseRecord& record, std::string& error)
{
    Tree tree;
    try
    {
        ParseJson(text, tree, "the signed record", kMaxReleaseRecordBytes);
    }
    catch (const boost::property_tree::json_parser::json_parser_error& failure)
    {
        error = "holds a signed record that is not JSON (" + failure.message() + ")";
        return false;
    }
    // An object is the one form whose first child has a name. A bare text has data, a list has
    // nameless children, and an empty object has no children at all.
    if (!tree.data().empty() || tree.empty() || tree.front().first.empty())
    {
        error = "holds a signed record that is not a JSON object";
        return false;
    }
    // Filled apart from the caller's record, which is assigned only at the end: after a failure it
    // still holds what it held before.
    ReleaseRecord read;
    std::string serial, expires;
    // Only the members named here and "deltas" are looked up; others are ignored without an error.
    if (!ReadText(tree, "sku", read.sku, error) || !ReadText(tree, "version", read.version, error) ||
        !ReadText(tree, "serial", serial, error) || !ReadText(tree, "expires", expires, error) ||
        !ReadFile(tree, "image", read.image, error) ||
        !ReadFile(tree, "package", read.package, error))
        return false;
    if (!IsValidSku(read.sku))
    {
        error = "has a \"sku\" that is not a SKU";
        return false;
    }
    if (!IsComparableVersion(read.version))
    {
        error = "has a \"version\" that is not a version of two to four numbers";
        return false;
    }
    // Zero is refused, so the lowest serial a record can carry is 1.
    if (!ReadWholeNumber(serial, UINT64_MAX, read.serial) || read.serial == 0)
    {
        error = "has a \"serial\" that is not a whole number from 1";
        return false;
    }
    if (!ParseUtcTime(expires, read.expires))
    {
        error = "has an \"expires\" that is not a time such as 2027-01-12T04:00:00Z";
        return false;
    }
    // Comes last because it relies on read.version having passed the check above.
    if (!ReadDeltas(tree, read, read.deltas, error))
        return false;
    record = read;
    return true;
}

// The envelope: the signed text and the signature's bytes.
bool ParseEnvelope(const std::string& fileText, std::string& signedText, std::string& signature,
                   std::string& error)
{
    // Refuses an oversized file before any parsing work is spent on it.
    if (fileText.size() > kMaxReleaseRecordBytes)
    {
        error = "is larger than " + std::to_string(kMaxReleaseRecordBytes) + " bytes";
        return false;
    }
    Tree tree;
    try
    {
        ParseJson(fileText, tree, "the release record", kMaxReleaseRecordBytes);
    }
    catch (const boost::property_tree::json_parser::json_parser_error& failure)
    {
        error = "is not JSON (" + failure.message() + ")";
        return false;
    }
    if (!tree.data().empty() || tree.empty() || tree.front().first.empty())
    {
        error = "is not a JSON object";
        return false;
    }
    std::string hex;
    if (!ReadText(tree, "signed", signedText, error) || !ReadText(tree, "signature", hex, error))
        return false;
    // The exact length also makes the count even, which keeps hex[i + 1] in range below.
    if (hex.size() != 2 * kPackageSignatureSize)
    {
        error = "has a \"signature\" that is not " + std::to_string(2 * kPackageSignatureSize) +
                " hexadecimal digits";
        return false;
    }
    signature.clear();
    for (size_t i = 0; i < hex.size(); i += 2)
    {
        // Takes either case, unlike the digests: what is compared later is the decoded bytes, not
        // their spelling.
        const auto nibble = [](char c) -> int
        {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        const int high = nibble(hex[i]);
        const int low = nibble(hex[i + 1]);
        if (high < 0 || low < 0)
        {
            error = "has a \"signature\" that is not " + std::to_string(2 * kPackageSignatureSize) +
                    " hexadecimal digits";
            return false;
        }
        // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167. The string holds raw bytes,
        // zeros included, so it must be used with its size.
        signature += static_cast<char>(high * 16 + low);
    }
    return true;
}

// The one place that builds the message, used for signing and for verifying, so the two cannot
// drift apart.
std::string SignedMessage(const std::string& signedText)
{
    return kRecordContext + signedText;
}

// Writes the members that ReadFileMembers reads. The name goes in unescaped and must be a plain
// literal.
void AppendFile(std::string& out, const char* name, const ReleaseFile& file)
{
    out += "\"";
    out += name;
    out += "\":{\"name\":";
    AppendJsonText(out, file.name);
    out += ",\"size\":" + std::to_string(file.size) + ",\"sha256\":";
    AppendJsonText(out, file.sha256);
    out += "}";
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian), so that the
// conversion needs neither the time zone nor the C library's range.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day)
{
    // Counts years from March, so the leap day falls at the end of a year and the month lengths
    // follow one formula. January and February belong to the year before: 2027-01-12 is counted in
    // 2026.
    year -= month <= 2 ? 1 : 0;
    // Rounds down for negative years too, where plain division would round towards zero.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // March is month 0 here, so January is 10: (153 * 10 + 2) / 5 = 306 days before it, and
    // 2027-01-12 is day 306 + 12 - 1 = 317.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 2027-01-12: 5 * 146097 + 9813 - 719468 = 20830.
    return era * 146097 + dayOfEra - 719468;
}

// The caller must make sure that text reaches at + count; nothing here checks it.
bool ReadDigits(const std::string& text, size_t at, size_t count, int64_t& value)
{
    value = 0;
    for (size_t i = at; i < at + count; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}
}  // namespace

// Members come in a fixed order without blanks, so equal records give equal bytes. Values are
// written as they stand; their rules are enforced on reading, in ParseSignedText.
std::string FormatReleaseRecord(const ReleaseRecord& record)
{
    std::string out = "{\"sku\":";
    AppendJsonText(out, record.sku);
    out += ",\"version\":";
    AppendJsonText(out, record.version);
    out += ",\"serial\":" + std::to_string(record.serial) + ",\"expires\":";
    AppendJsonText(out, FormatUtcTime(record.expires));
    out += ",";
    AppendFile(out, "image", record.image);
    out += ",";
    AppendFile(out, "package", record.package);
    // Left out when there are none, which ReadDeltas takes as an empty list.
    if (!record.deltas.empty())
    {
        out += ",\"deltas\":[";
        for (size_t i = 0; i < record.deltas.size(); ++i)
        {
            // "from" stands beside the file's members in one flat object, which is why
            // ReadFileMembers can read the same item.
            const ReleaseDelta& delta = record.deltas[i];
            out += i == 0 ? "{\"from\":" : ",{\"from\":";
            AppendJsonText(out, delta.from);
            out += ",\"name\":";
            AppendJsonText(out, delta.file.name);
            out += ",\"size\":" + std::to_string(delta.file.size) + ",\"sha256\":";
            AppendJsonText(out, delta.file.sha256);
            out += "}";
        }
        out += "]";
    }
    out += "}";
    return out;
}

bool SignReleaseRecord(const ReleaseRecord& record, EVP_PKEY* key, std::string& fileText,
                       std::string& error)
{
    const std::string signedText = FormatReleaseRecord(record);
    const std::string message = SignedMessage(signedText);
    unsigned char signature[kPackageSignatureSize];
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    size_t length = sizeof signature;
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    // The digest is null because Ed25519 does its own hashing, and it signs only in one call, not
    // piece by piece. The length test refuses a key whose signatures have another size.
    if (!key || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != kPackageSignatureSize)
    {
        // OpenSSL keeps errors in a queue per thread; left there, they could be taken for the
        // failure of a later, unrelated call.
        ERR_clear_error();
        error = "signing the release record failed (the key must be an Ed25519 private key)";
        return false;
    }
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : signature)
    {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 0xf];
    }
    // The signed JSON is embedded as an escaped text, not as a nested object. The reader thus gets
    // back the exact bytes that were signed, and the envelope's own layout does not matter to the
    // signature.
    fileText = "{\n    \"signed\": ";
    AppendJsonText(fileText, signedText);
    fileText += ",\n    \"signature\": \"" + hex + "\"\n}\n";
    return true;
}

// Checks the signature's form only, never against a key: a result from here says nothing about who
// made the record.
bool ParseReleaseRecord(const std::string& fileText, ReleaseRecord& record, std::string& error)
{
    std::string signedText, signature;
    return ParseEnvelope(fileText, signedText, signature, error) &&
           ParseSignedText(signedText, record, error);
}

bool ReadReleaseRecord(const std::string& fileText, const TrustedKeys& keys,
                       ReleaseRecord& record, std::string& error)
{
    std::string signedText, signature;
    if (!ParseEnvelope(fileText, signedText, signature, error))
        return false;
    const std::string message = SignedMessage(signedText);
    // Verified before the inner text is parsed, so the record's fields come only from text that a
    // trusted key signed.
    if (!keys.Verifies(reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       signature))
    {
        error = "is not signed by a trusted key";
        return false;
    }
    return ParseSignedText(signedText, record, error);
}

bool CheckReleaseRecord(const ReleaseRecord& record, const RecordExpectation& expected,
                        std::string& reason)
{
    // Versions are compared as text here, so "1.0" and "1.0.0" differ although VersionToNumber
    // gives them the same number.
    if (record.sku != expected.sku || record.version != expected.version)
    {
        reason = FailureText(Failure::RecordForOther, {{"X", record.sku},
                                                       {"W", record.version},
                                                       {"S", expected.sku},
                                                       {"V", expected.version}});
        return false;
    }
    // An equal serial passes, so a record already accepted can be checked again; only a lower one
    // is refused.
    if (record.serial < expected.lowestSerial)
    {
        reason = FailureText(Failure::RecordSerialLower,
                             {{"S", record.sku},
                              {"V", record.version},
                              {"N", std::to_string(record.serial)},
                              {"M", std::to_string(expected.lowestSerial)}});
        return false;
    }
    // A negative skew counts as none, so it cannot make a record expire early.
    const int64_t skew = expected.clockSkewSeconds < 0 ? 0 : expected.clockSkewSeconds;
    // With expires 1000 and a skew of 300, the record still passes at 1300 and is refused from
    // 1301.
    if (record.expires < expected.now - skew)
    {
        reason = FailureText(Failure::RecordExpired, {{"S", record.sku},
                                                      {"V", record.version},
                                                      {"TIME", FormatUtcTime(record.expires)},
                                                      {"NOW", FormatUtcTime(expected.now)},
                                                      {"N", std::to_string(skew)}});
        return false;
    }
    return true;
}

std::string FormatUtcTime(int64_t secondsSinceEpoch)
{
    int64_t days = secondsSinceEpoch / 86400;
    int64_t seconds = secondsSinceEpoch % 86400;
    // Division rounds towards zero, so times before 1970 need a borrowed day: -1 becomes day -1,
    // second 86399, which is 1969-12-31T23:59:59Z.
    if (seconds < 0)
    {
        seconds += 86400;
        --days;
    }
    // The inverse of DaysFromCivil.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    // The corrections take out the leap days before dividing by 365. Day 9813 of the era gives
    // (9813 - 6) / 365 = 26, and day 317 of that year.
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Counts from March as 0. Day 317 gives (5 * 317 + 2) / 153 = 10, which is January; then 317 -
    // 306 + 1 = 12, and the year goes up by one to 2027.
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const int64_t month = monthIndex + (monthIndex < 10 ? 3 : -9);
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

bool ParseUtcTime(const std::string& text, int64_t& secondsSinceEpoch)
{
    // Exactly YYYY-MM-DDTHH:MM:SSZ, years 1970 to 9999.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z')
        return false;
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length test above keeps all these positions within the text.
    if (!ReadDigits(text, 0, 4, year) || !ReadDigits(text, 5, 2, month) ||
        !ReadDigits(text, 8, 2, day) || !ReadDigits(text, 11, 2, hour) ||
        !ReadDigits(text, 14, 2, minute) || !ReadDigits(text, 17, 2, second))
        return false;
    // Second 60 is refused, so leap seconds cannot be written. The day has no upper bound here;
    // the comparison below catches it.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
        second > 59)
        return false;
    const int64_t value =
        DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // A day past the month's end (February 30) comes back as another date.
    if (FormatUtcTime(value) != text)
        return false;
    secondsSinceEpoch = value;
    return true;
}

std::string ReleaseRecordUrl(const std::string& imageUrl)
{
    // The suffix belongs to the path, so it goes before any query or fragment: p.img?x=1 becomes
    // p.img.release?x=1.
    const size_t end = imageUrl.find_first_of("?#");
    if (end == std::string::npos)
        return imageUrl + kReleaseRecordSuffix;
    return imageUrl.substr(0, end) + kReleaseRecordSuffix + imageUrl.substr(end);
}

}  // namespace Korvane::Packages
