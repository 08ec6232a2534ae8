/*
 * Exercises a release record from signing to use: formatting, signing, reading back with trusted
 * keys, parsing without them, and checking against an expected product, version, serial and time.
 * The helpers build one sample record and two kinds of envelope, one made by the production signer
 * and one put together by hand around arbitrary signed text. Most refusal tests take a good text,
 * change one thing in it and compare the start of the error, so they depend on the exact text the
 * formatter writes. Controls that must be accepted show that a refusal comes from the change and
 * not from the setup. The last tests cover the time format and the address of a record.
 */
#include "packages/ReleaseRecord.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "packages/JsonText.h"
#include "support/PackageSignatures.h"
#include "support/TestSupport.h"

namespace Korvane::Packages
{
namespace
{

// Lets a unique_ptr own an OpenSSL key, which must be released with EVP_PKEY_free and not with
// delete. The deleter isn't run for a null pointer, so a failed load needs no special care.
struct KeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Returns null when the file can't be opened or holds no readable key, and marks the test as
// failed in both cases. It uses EXPECT because GoogleTest's ASSERT macros return without a value
// and so don't compile in a function that returns one; the test therefore goes on, with a null
// key.
Key LoadPrivateKey(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    EXPECT_NE(file, nullptr) << path;
    if (!file)
        return nullptr;
    // The parsed key doesn't depend on the stream, so the file is closed before the result is
    // checked, and is closed whether or not the read worked. With no password callback, OpenSSL's
    // default would ask for a passphrase if the key were encrypted.
    Key key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    EXPECT_NE(key, nullptr) << path;
    return key;
}

// Builds a new set on each call, so no test can change the keys another one trusts. It is loaded
// with the development public key alone, which is why a record signed with the "other" key must be
// refused.
TrustedKeys DevelopmentKeys()
{
    TrustedKeys keys;
    std::string error;
    EXPECT_TRUE(keys.Load(Korvane::Test::DevelopmentPublicKey(), error)) << error;
    return keys;
}

// The values here are also search texts: tests look for "1048576", "serial":7, the file names and
// the expiry in the formatted record and replace them. Changing a value here means changing those
// rows and the expected messages too.
ReleaseRecord SampleRecord()
{
    ReleaseRecord record;
    record.sku = "ACME";
    record.version = "2.1.0";
    record.serial = 7;
    record.expires = 1799640000;  // 2027-01-11T04:00:00Z
    record.image = {"ACME_2.1.0.dmg", 1048576, std::string(64, 'a')};
    // Size and digest differ from the image's on purpose. A replacement of 64 letters a, or of
    // "size":1000000, then hits exactly one of the two files, and the error can be expected to
    // name "image" or "package".
    record.package = {"ACME_2.1.0.pkg", 1000000, std::string(64, 'b')};
    return record;
}

// Takes the production signing path, so reading the result back tests writer and reader against
// each other. Use SignedEnvelope instead for text that FormatReleaseRecord would not write.
std::string Signed(const ReleaseRecord& record)
{
    const Key key = LoadPrivateKey(Korvane::Test::DevelopmentPrivateKey());
    std::string text, error;
    EXPECT_TRUE(SignReleaseRecord(record, key.get(), text, error)) << error;
    return text;
}

// An envelope around any signed text, so that what the record's own parser
// refuses can be reached past a good signature.
std::string SignedEnvelope(const std::string& signedText)
{
    // The signature covers kRecordContext followed by the text, though the context itself isn't
    // put in the envelope. Signing the bare text would end in a signature refusal, and the parser
    // cases would never reach the parser.
    const std::string signature = Korvane::Test::SignatureOf(kRecordContext + signedText);
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    // The bytes are taken as unsigned because a plain char may be signed, and a byte from 0x80 up
    // would then give a negative index into kHex. Byte 0xa7, for example, gives index 10 and then
    // 7, so "a7". The reader wants 128 digits, which is 64 bytes.
    for (const unsigned char byte : signature)
    {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 0xf];
    }
    std::string text = "{\"signed\":";
    // The record travels as a JSON text inside the envelope, not as a nested object, so its quotes
    // have to be escaped. AppendJsonText also supplies the surrounding quotes, which is why the
    // pieces before and after it have none.
    AppendJsonText(text, signedText);
    return text + ",\"signature\":\"" + hex + "\"}";
}

// Changes only the first occurrence, so where a text appears more than once the pattern must be
// long enough to pick the right one. A pattern that isn't found fails the test; otherwise a change
// in the format would leave the text as it was and the case would test nothing.
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << text;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

TEST(ReleaseRecordTest, ASignedRecordReadsBackWithTheTrustedKeys)
{
    const ReleaseRecord record = SampleRecord();
    ReleaseRecord read;
    std::string error;
    ASSERT_TRUE(ReadReleaseRecord(Signed(record), DevelopmentKeys(), read, error)) << error;
    EXPECT_EQ(read, record);
    // Reading back alone would also pass if writer and reader shared the same mistake about time,
    // so the written form of 1799640000 is pinned as well.
    EXPECT_NE(FormatReleaseRecord(record).find("\"expires\":\"2027-01-11T04:00:00Z\""),
              std::string::npos);
}

TEST(ReleaseRecordTest, ARecordSignedByAnotherKeyOrChangedAfterSigningIsRefused)
{
    Korvane::Test::TempDir folder;
    const Key other = LoadPrivateKey(Korvane::Test::MakeSigningKey(folder.Path(), "other"));
    std::string byOther, error;
    ASSERT_TRUE(SignReleaseRecord(SampleRecord(), other.get(), byOther, error)) << error;
    // Inside the envelope the record's own quotes are escaped, so the pattern for the serial below
    // carries a backslash before each quote. The patterns without quotes match as they stand.
    const std::string genuine = Signed(SampleRecord());
    // The changes an attacker would make: a bigger image, another digest, a
    // later expiry, a higher serial.
    const std::vector<std::string> forged = {
        byOther,
        Replaced(genuine, "1048576", "1048577"),
        Replaced(genuine, std::string(64, 'a'), std::string(63, 'a') + "c"),
        Replaced(genuine, "2027-01-11", "2027-01-18"),
        Replaced(genuine, "\\\"serial\\\":7", "\\\"serial\\\":8"),
    };
    for (const std::string& text : forged)
    {
        ReleaseRecord read;
        EXPECT_FALSE(ReadReleaseRecord(text, DevelopmentKeys(), read, error)) << text;
        EXPECT_EQ(error, "is not signed by a trusted key") << text;
    }
    // The untouched text must still be accepted with the same keys; without this, a key set that
    // refuses everything would pass the loop above.
    ReleaseRecord control;
    EXPECT_TRUE(ReadReleaseRecord(genuine, DevelopmentKeys(), control, error)) << error;
}

// ParseReleaseRecord takes no keys, so it says what a record states and not who signed it. It
// reads the same envelope as ReadReleaseRecord and must give an equal record.
TEST(ReleaseRecordTest, AnUnsignedReadSeesTheSameRecord)
{
    ReleaseRecord read;
    std::string error;
    ASSERT_TRUE(ParseReleaseRecord(Signed(SampleRecord()), read, error)) << error;
    EXPECT_EQ(read, SampleRecord());
}

struct BadEnvelope
{
    const char* what;
    std::string text;
    std::string error;  // the start of the refusal
};

TEST(ReleaseRecordTest, AnEnvelopeThatIsNotARecordIsRefusedNamingWhy)
{
    const std::string good = Signed(SampleRecord());
    // Each row is meant to have one fault. The spaces after the good text would be harmless in
    // JSON, so only the size is wrong there. The signature rows surround the limit: 126 digits are
    // 63 bytes, 130 are 65, and the last has the right 128 characters but ends in g.
    const std::vector<BadEnvelope> cases = {
        {"not JSON", "<html>maintenance</html>", "is not JSON ("},
        {"a list", "[1, 2]", "is not a JSON object"},
        {"a text", "\"record\"", "is not a JSON object"},
        {"too large", good + std::string(kMaxReleaseRecordBytes, ' '), "is larger than 65536 bytes"},
        {"no signed text", Replaced(good, "\"signed\"", "\"sig\""), "has no \"signed\" member"},
        {"no signature", Replaced(good, "\"signature\"", "\"s\""), "has no \"signature\" member"},
        {"two signatures", Replaced(good, "\"signature\"", "\"signature\": \"00\", \"signature\""),
         "has more than one \"signature\" member"},
        {"signature an object", "{\"signed\": \"{}\", \"signature\": {\"a\": 1}}",
         "has a \"signature\" that is not a text"},
        {"63 bytes of signature", "{\"signed\": \"{}\", \"signature\": \"" + std::string(126, '0') + "\"}",
         "has a \"signature\" that is not 128 hexadecimal digits"},
        {"65 bytes of signature", "{\"signed\": \"{}\", \"signature\": \"" + std::string(130, '0') + "\"}",
         "has a \"signature\" that is not 128 hexadecimal digits"},
        {"not hexadecimal", "{\"signed\": \"{}\", \"signature\": \"" + std::string(127, '0') + "g\"}",
         "has a \"signature\" that is not 128 hexadecimal digits"},
    };
    for (const BadEnvelope& bad : cases)
    {
        ReleaseRecord read;
        std::string error;
        EXPECT_FALSE(ReadReleaseRecord(bad.text, DevelopmentKeys(), read, error)) << bad.what;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. Rows can then leave out the detail that follows, such as what comes after "is not
        // JSON (".
        EXPECT_EQ(error.rfind(bad.error, 0), 0u) << bad.what << ": " << error;
        // The same envelopes must fail without keys too, so these checks can't depend on the
        // signature step.
        EXPECT_FALSE(ParseReleaseRecord(bad.text, read, error)) << bad.what;
    }
}

// One edit of a good record: the first occurrence of from becomes to, and the refusal must start
// with error. The delta test uses the same type.
struct BadRecord
{
    const char* what;
    std::string from;
    std::string to;
    std::string error;
};

// Every field of the record, past a good signature: the parser behind the
// signature is the one a key holder's mistake reaches.
TEST(ReleaseRecordTest, ARecordWithAMissingOrMalformedFieldIsRefusedNamingTheField)
{
    const std::string good = FormatReleaseRecord(SampleRecord());
    const std::string a64(64, 'a');
    // The number rows sit just past a limit: 18446744073709551616 is 2^64, one more than a
    // uint64_t holds, and 9223372036854775808 is 2^63, one more than an int64_t holds. The serial
    // 7e2 equals 700 but is refused for its form.
    const std::vector<BadRecord> cases = {
        {"not JSON", good, "{\"sku\": ", "holds a signed record that is not JSON ("},
        {"a list", good, "[]", "holds a signed record that is not a JSON object"},
        {"no sku", "\"sku\"", "\"name\"", "has no \"sku\" member"},
        {"no version", "\"version\"", "\"v\"", "has no \"version\" member"},
        {"no serial", "\"serial\"", "\"s\"", "has no \"serial\" member"},
        {"no expiry", "\"expires\"", "\"e\"", "has no \"expires\" member"},
        {"no image", "\"image\"", "\"i\"", "has no \"image\" member"},
        {"no package", "\"package\"", "\"p\"", "has no \"package\" member"},
        {"no image name", "\"name\":\"ACME_2.1.0.dmg\"", "\"n\":1",
         "\"image\" has no \"name\" member"},
        {"no package size", "\"size\":1000000", "\"s\":1", "\"package\" has no \"size\" member"},
        {"no image digest", "\"sha256\":\"" + a64 + "\"", "\"d\":1",
         "\"image\" has no \"sha256\" member"},
        {"two skus", "\"sku\":\"ACME\"", "\"sku\":\"ACME\",\"sku\":\"OTHER\"",
         "has more than one \"sku\" member"},
        {"image a text", "\"image\":{\"name\":\"ACME_2.1.0.dmg\",\"size\":1048576,\"sha256\":\"" +
                             a64 + "\"}",
         "\"image\":\"ACME_2.1.0.dmg\"", "has a \"image\" that is not an object"},
        {"sku an object", "\"sku\":\"ACME\"", "\"sku\":{\"a\":1}", "has a \"sku\" that is not a text"},
        {"sku a path", "\"sku\":\"ACME\"", "\"sku\":\"../ACME\"", "has a \"sku\" that is not a SKU"},
        {"one-part version", "\"version\":\"2.1.0\"", "\"version\":\"2\"",
         "has a \"version\" that is not a version of two to four numbers"},
        {"serial 0", "\"serial\":7", "\"serial\":0", "has a \"serial\" that is not a whole number from 1"},
        {"serial negative", "\"serial\":7", "\"serial\":-7",
         "has a \"serial\" that is not a whole number from 1"},
        {"serial with exponent", "\"serial\":7", "\"serial\":7e2",
         "has a \"serial\" that is not a whole number from 1"},
        {"serial past 64 bits", "\"serial\":7", "\"serial\":18446744073709551616",
         "has a \"serial\" that is not a whole number from 1"},
        {"expiry without zone", "2027-01-11T04:00:00Z", "2027-01-11T04:00:00",
         "has an \"expires\" that is not a time such as 2027-01-12T04:00:00Z"},
        {"expiry on February 30", "2027-01-11", "2027-02-30",
         "has an \"expires\" that is not a time such as 2027-01-12T04:00:00Z"},
        {"image size 0", "\"size\":1048576", "\"size\":0",
         "\"image\" has a \"size\" that is not a whole number of bytes from 1"},
        {"image size past int64", "\"size\":1048576", "\"size\":9223372036854775808",
         "\"image\" has a \"size\" that is not a whole number of bytes from 1"},
        {"image name a path", "ACME_2.1.0.dmg", "files/ACME_2.1.0.dmg",
         "\"image\" has a \"name\" that is not a plain file name"},
        {"image name dot dot", "ACME_2.1.0.dmg", "..",
         "\"image\" has a \"name\" that is not a plain file name"},
        {"package name with a control character", "ACME_2.1.0.pkg", "ACME\\u001b.pkg",
         "\"package\" has a \"name\" that is not a plain file name"},
        {"upper-case digest", a64, "A" + std::string(63, 'a'),
         "\"image\" has a \"sha256\" that is not 64 lower-case hexadecimal digits"},
        {"short digest", a64, std::string(63, 'a'),
         "\"image\" has a \"sha256\" that is not 64 lower-case hexadecimal digits"},
    };
    for (const BadRecord& bad : cases)
    {
        // A row whose from is the whole record supplies the complete signed text itself. Either
        // way the text is signed after the edit, so the signature is good and the refusal must
        // come from the record's parser.
        const std::string text = bad.from == good ? bad.to : Replaced(good, bad.from, bad.to);
        ReleaseRecord read;
        std::string error;
        EXPECT_FALSE(ReadReleaseRecord(SignedEnvelope(text), DevelopmentKeys(), read, error))
            << bad.what;
        EXPECT_EQ(error.rfind(bad.error, 0), 0u) << bad.what << ": " << error;
    }
    ReleaseRecord control;
    std::string error;
    EXPECT_TRUE(ReadReleaseRecord(SignedEnvelope(good), DevelopmentKeys(), control, error))
        << error;
    // Members a later version adds are ignored, so older readers keep working.
    EXPECT_TRUE(ReadReleaseRecord(SignedEnvelope(Replaced(good, "{", "{\"deltas\":[],")),
                                  DevelopmentKeys(), control, error))
        << error;
}

// Both versions are older than the record's 2.1.0, as a delta's must be. The 2.0 delta comes
// first, and the malformed cases rely on that: a pattern such as "from":"2.0" edits it, and the
// messages name it.
ReleaseRecord WithDeltas()
{
    ReleaseRecord record = SampleRecord();
    record.deltas = {{"2.0", {"ACME_2.1.0_from_2.0.delta.pkg", 4096, std::string(64, 'c')}},
                     {"1.9.1", {"ACME_2.1.0_from_1.9.1.delta.pkg", 8192, std::string(64, 'd')}}};
    return record;
}

TEST(ReleaseRecordTest, DeltasAreWrittenOnlyWhenThereAreAndReadBack)
{
    const std::string a64(64, 'a'), b64(64, 'b');
    // A record without deltas is the text it was before deltas existed.
    EXPECT_EQ(FormatReleaseRecord(SampleRecord()),
              "{\"sku\":\"ACME\",\"version\":\"2.1.0\",\"serial\":7,"
              "\"expires\":\"2027-01-11T04:00:00Z\","
              "\"image\":{\"name\":\"ACME_2.1.0.dmg\",\"size\":1048576,\"sha256\":\"" +
                  a64 + "\"},\"package\":{\"name\":\"ACME_2.1.0.pkg\",\"size\":1000000,"
                  "\"sha256\":\"" + b64 + "\"}}");
    const ReleaseRecord record = WithDeltas();
    const std::string text = FormatReleaseRecord(record);
    // Deltas follow the other members and keep the order they have in the record.
    EXPECT_NE(text.find(",\"deltas\":[{\"from\":\"2.0\",\"name\":\"ACME_2.1.0_from_2.0.delta.pkg\","
                        "\"size\":4096,\"sha256\":\"" + std::string(64, 'c') + "\"},{\"from\":\"1.9.1\""),
              std::string::npos)
        << text;
    ReleaseRecord read;
    std::string error;
    ASSERT_TRUE(ReadReleaseRecord(Signed(record), DevelopmentKeys(), read, error)) << error;
    EXPECT_EQ(read, record);
    // A record's deltas are signed as the rest of it.
    const std::string forged = Replaced(Signed(record), "4096", "4097");
    EXPECT_FALSE(ReadReleaseRecord(forged, DevelopmentKeys(), read, error));
}

TEST(ReleaseRecordTest, MalformedDeltasAreRefusedNamingTheDelta)
{
    const std::string good = FormatReleaseRecord(WithDeltas());
    const std::string first = "{\"from\":\"2.0\",\"name\":\"ACME_2.1.0_from_2.0.delta.pkg\","
                              "\"size\":4096,\"sha256\":\"" + std::string(64, 'c') + "\"}";
    // Cuts out the deltas member with its name, leaving only the record's closing brace behind.
    // This holds only while deltas is the last member written.
    const std::string list = good.substr(good.find("\"deltas\":"), good.size() - 1 - good.find("\"deltas\":"));
    std::string many = "\"deltas\":[";
    // The <= makes one delta more than allowed: 33 with the limit of 32, from versions 1.0 to
    // 1.32. They are all different and older than 2.1.0, so their number is the only fault.
    for (size_t i = 0; i <= kMaxRecordDeltas; ++i)
        many += (i ? ",{\"from\":\"1." : "{\"from\":\"1.") + std::to_string(i) +
                "\",\"name\":\"d" + std::to_string(i) + "\",\"size\":1,\"sha256\":\"" +
                std::string(64, 'c') + "\"}";
    many += "]";
    const std::vector<BadRecord> cases = {
        {"deltas a text", list, "\"deltas\":\"none\"", "has a \"deltas\" that is not a list"},
        {"deltas an object", list, "\"deltas\":{\"a\":1}", "has a \"deltas\" that is not a list"},
        {"two deltas members", list, list + "," + list, "has more than one \"deltas\" member"},
        {"a delta a number", first, "1", "has a \"deltas\" item that is not an object"},
        {"a delta a list", first, "[1]", "has a \"deltas\" item that is not an object"},
        {"no from", "\"from\":\"2.0\"", "\"f\":\"2.0\"", "has a delta that has no \"from\" member"},
        {"from not a version", "\"from\":\"2.0\"", "\"from\":\"2\"",
         "has a delta whose \"from\" is not a version older than the record's"},
        {"from the same version", "\"from\":\"2.0\"", "\"from\":\"2.1.0.0\"",
         "has a delta whose \"from\" is not a version older"},
        {"from a newer version", "\"from\":\"2.0\"", "\"from\":\"3.0\"",
         "has a delta whose \"from\" is not a version older"},
        {"two deltas from one version", "\"from\":\"1.9.1\"", "\"from\":\"2.0.0\"",
         "has two deltas from 2.0.0"},
        {"no name", "\"name\":\"ACME_2.1.0_from_2.0.delta.pkg\"", "\"n\":1",
         "has a delta from 2.0 that has no \"name\" member"},
        {"name a path", "\"name\":\"ACME_2.1.0_from_2.0.delta.pkg\"", "\"name\":\"../x\"",
         "has a delta from 2.0 that has a \"name\" that is not a plain file name"},
        {"size 0", "\"size\":4096", "\"size\":0",
         "has a delta from 2.0 that has a \"size\" that is not a whole number of bytes from 1"},
        {"short digest", std::string(64, 'c'), std::string(63, 'c'),
         "has a delta from 2.0 that has a \"sha256\" that is not 64"},
        {"too many", list, many, "has more than 32 \"deltas\""},
    };
    for (const BadRecord& bad : cases)
    {
        ReleaseRecord read;
        std::string error;
        EXPECT_FALSE(ReadReleaseRecord(SignedEnvelope(Replaced(good, bad.from, bad.to)),
                                       DevelopmentKeys(), read, error))
            << bad.what;
        EXPECT_EQ(error.rfind(bad.error, 0), 0u) << bad.what << ": " << error;
    }
    ReleaseRecord control;
    std::string error;
    // Cutting at the last ",{" drops the 33rd delta along with the closing bracket, which is added
    // again. The 32 left are exactly the limit and must be accepted, so the "too many" row failed
    // for its count alone.
    const std::string fewer = many.substr(0, many.rfind(",{")) + "]";
    EXPECT_TRUE(ReadReleaseRecord(SignedEnvelope(Replaced(good, list, fewer)), DevelopmentKeys(),
                                  control, error))
        << error;
    EXPECT_EQ(control.deltas.size(), kMaxRecordDeltas);
}

// One call of CheckReleaseRecord on the sample record, whose serial is 7. An empty error means
// acceptance, and the reason must then be empty too.
struct Expectation
{
    const char* what;
    std::string sku;
    std::string version;
    int64_t now;
    int64_t skew;
    uint64_t lowestSerial;
    std::string error;  // empty: accepted
};

TEST(ReleaseRecordTest, ARecordIsUsedOnlyForItsProductVersionAndTime)
{
    const int64_t expires = SampleRecord().expires;
    // Both limits are inclusive. Serial 7 passes when 7 is the lowest allowed and fails at 8. With
    // 300 s of skew, expires + 300 passes and expires + 301 fails, shown as 04:05:01. A skew of
    // -1000 is reported as 0 s, so one second past the expiry is refused.
    const std::vector<Expectation> cases = {
        {"as expected", "ACME", "2.1.0", expires - 3600, 300, 7, ""},
        {"another SKU", "OTHER", "2.1.0", expires - 3600, 300, 0,
         "the release record is for SKU ACME, version 2.1.0, not for product OTHER, version 2.1.0"},
        {"another version", "ACME", "2.2.0", expires - 3600, 300, 0,
         "the release record is for SKU ACME, version 2.1.0, not for product ACME, version 2.2.0"},
        {"the serial installed", "ACME", "2.1.0", expires, 300, 7, ""},
        {"a lower serial", "ACME", "2.1.0", expires, 300, 8,
         "the release record of SKU ACME, version 2.1.0 has serial 7, lower than serial 8 of the "
         "installed release: an older record was replayed"},
        {"expired within the skew", "ACME", "2.1.0", expires + 300, 300, 0, ""},
        {"expired past the skew", "ACME", "2.1.0", expires + 301, 300, 0,
         "the release record of SKU ACME, version 2.1.0 expired at 2027-01-11T04:00:00Z (this "
         "machine's clock says 2027-01-11T04:05:01Z, allowing 300 s of skew): the maker must sign "
         "it again (korvane-release refresh)"},
        {"a negative skew counts as none", "ACME", "2.1.0", expires + 1, -1000, 0,
         "the release record of SKU ACME, version 2.1.0 expired at 2027-01-11T04:00:00Z (this "
         "machine's clock says 2027-01-11T04:00:01Z, allowing 0 s of skew): the maker must sign "
         "it again (korvane-release refresh)"},
    };
    for (const Expectation& expectation : cases)
    {
        RecordExpectation expected;
        expected.sku = expectation.sku;
        expected.version = expectation.version;
        expected.now = expectation.now;
        expected.clockSkewSeconds = expectation.skew;
        expected.lowestSerial = expectation.lowestSerial;
        std::string reason;
        EXPECT_EQ(CheckReleaseRecord(SampleRecord(), expected, reason), expectation.error.empty())
            << expectation.what;
        EXPECT_EQ(reason, expectation.error) << expectation.what;
    }
}

TEST(ReleaseRecordTest, TimesAreReadOnlyInTheirOneForm)
{
    // Checked in both directions. The rows include second 0, a leap day and the last second a
    // four-digit year can express.
    const std::vector<std::pair<std::string, int64_t>> good = {
        {"1970-01-01T00:00:00Z", 0},
        {"2027-01-11T04:00:00Z", 1799640000},
        {"2028-02-29T12:34:56Z", 1835440496},
        {"9999-12-31T23:59:59Z", 253402300799},
    };
    for (const auto& [text, seconds] : good)
    {
        // Starts at -1 because 0 is a correct answer for the first row, and an output left
        // unwritten would go unnoticed there.
        int64_t read = -1;
        EXPECT_TRUE(ParseUtcTime(text, read)) << text;
        EXPECT_EQ(read, seconds) << text;
        EXPECT_EQ(FormatUtcTime(seconds), text);
    }
    for (const std::string bad :
         {"2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-00-10T00:00:00Z",
          "2027-01-00T00:00:00Z", "2027-01-11T24:00:00Z", "2027-01-11T23:60:00Z",
          "2027-01-11T23:59:60Z", "1969-12-31T23:59:59Z", "2027-01-11t04:00:00Z",
          "2027-01-11T04:00:00z", "2027-01-11 04:00:00Z", "+027-01-11T04:00:00Z",
          "2027-01-11T04:00:00+00:00", ""})
    {
        // A refused text must leave the output as it was, so a caller's earlier value survives.
        // The 42 would show any partial result written before the fault was found.
        int64_t read = 42;
        EXPECT_FALSE(ParseUtcTime(bad, read)) << bad;
        EXPECT_EQ(read, 42) << bad;
    }
}

// The suffix belongs to the path, so it goes before a query or fragment. Added at the end, it
// would turn x=2 into x=2.release, or land in the fragment, which isn't sent to the server, and
// the request would still name the image.
TEST(ReleaseRecordTest, TheRecordLiesBesideTheImageWhateverTheQuery)
{
    EXPECT_EQ(ReleaseRecordUrl("https://cdn.example/f/A_2.dmg"),
              "https://cdn.example/f/A_2.dmg.release");
    EXPECT_EQ(ReleaseRecordUrl("https://cdn.example/f/A_2.dmg?token=1&x=2"),
              "https://cdn.example/f/A_2.dmg.release?token=1&x=2");
    EXPECT_EQ(ReleaseRecordUrl("https://cdn.example/f/A_2.dmg#part"),
              "https://cdn.example/f/A_2.dmg.release#part");
}

}  // namespace
}  // namespace Korvane::Packages
