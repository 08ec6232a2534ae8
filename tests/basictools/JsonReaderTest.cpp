// The reader for outside JSON refuses what is beyond its bounds before the
// tree library spends memory on it, and within them parsing any document
// takes less than 64 MiB.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "basictools/JsonReader.h"

namespace Korvane::Test
{
namespace
{

namespace pt = boost::property_tree;

// In KiB, the unit in which /proc/self/status gives its figures.
constexpr long kParseBoundKiB = 64 * 1024;

// {"k0":0,"k1":0,...}: keys + 1 values counted (the object and its members).
// Names are padded so that the document has about bytes bytes.
std::string ObjectOfKeys(size_t keys, size_t bytes = 0)
{
    // A member takes its name plus five characters: comma, two quotes, colon and zero. Taking off
    // six leaves a byte to spare for each, so 10 keys in 200 bytes get names of 14 and a document
    // of 191 bytes. The test against keys * 8 keeps the subtraction from wrapping below zero; keys
    // must not be 0 when bytes is given.
    const size_t nameLength = bytes > keys * 8 ? bytes / keys - 6 : 0;
    std::string text = "{";
    for (size_t i = 0; i < keys; ++i)
    {
        std::string name = "k" + std::to_string(i);
        // The padding follows the number, so the names stay distinct.
        if (name.size() < nameLength)
            name += std::string(nameLength - name.size(), 'p');
        text += (i ? ",\"" : "\"") + name + "\":0";
    }
    return text + "}";
}

// [0,0,...] of at most bytes bytes.
std::string ArrayOfZeros(size_t bytes)
{
    std::string text = "[0";
    // The 3 stands for the next ",0" and the closing bracket, so the result stays below the limit:
    // 10 bytes allow "[0,0,0,0]", which is 9.
    while (text.size() + 3 < bytes)
        text += ",0";
    return text + "]";
}

// [0,...,0] of count elements: count + 1 values counted.
std::string ArrayOf(size_t count)
{
    std::string text = "[0";
    // Starts at 1 because the opening text already holds the first zero.
    for (size_t i = 1; i < count; ++i)
        text += ",0";
    return text + "]";
}

std::string Nested(size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

enum class Outcome
{
    Parsed,
    Bound,    // JsonBoundError
    NotJson,  // json_parser_error, not a bound
};

// Turns the way ParseJson ends into a value that the tables can compare. The bound error is caught
// first, so it counts as Bound even where it is also a json_parser_error. Other exceptions pass
// through and fail the test.
Outcome Parse(const std::string& text, pt::ptree& tree, size_t maxBytes = kMaxJsonBytes)
{
    try
    {
        ParseJson(text, tree, "doc", maxBytes);
        return Outcome::Parsed;
    }
    catch (const JsonBoundError&)
    {
        return Outcome::Bound;
    }
    catch (const pt::json_parser::json_parser_error&)
    {
        return Outcome::NotJson;
    }
}

TEST(JsonReader, DocumentsBeyondABoundAreRefusedAndTheTreeKept)
{
    struct Case
    {
        const char* name;
        std::string text;
        Outcome outcome;
        size_t maxBytes = kMaxJsonBytes;
    };
    // The cases come in pairs on either side of a bound. The object or array counts as a value
    // itself, so kMaxJsonValues - 1 members just fit. The brackets and quotes around a long string
    // take 4 bytes, so a string of kMaxJsonBytes - 4 fills the document exactly and one more
    // letter is too much.
    const Case cases[] = {
        {"the most members", ObjectOfKeys(kMaxJsonValues - 1), Outcome::Parsed},
        {"one member more", ObjectOfKeys(kMaxJsonValues), Outcome::Bound},
        {"the most array elements", ArrayOf(kMaxJsonValues - 1), Outcome::Parsed},
        {"one element more", ArrayOf(kMaxJsonValues), Outcome::Bound},
        {"commas inside a string count nothing",
         "[\"" + std::string(2 * kMaxJsonValues, ',') + "\"]", Outcome::Parsed},
        {"brackets inside a string count nothing",
         "[\"" + std::string(2 * kMaxJsonValues, '[') + "\"]", Outcome::Parsed},
        {"an escaped quote does not end a string",
         "[\"\\\"" + std::string(2 * kMaxJsonValues, ',') + "\"]", Outcome::Parsed},
        {"4 MiB of small values", ArrayOfZeros(kMaxJsonBytes), Outcome::Bound},
        {"the deepest nesting", Nested(kMaxJsonNesting), Outcome::Parsed},
        {"one level deeper", Nested(kMaxJsonNesting + 1), Outcome::Bound},
        {"the largest document", "[\"" + std::string(kMaxJsonBytes - 4, 'a') + "\"]",
         Outcome::Parsed},
        {"one byte more", "[\"" + std::string(kMaxJsonBytes - 3, 'a') + "\"]", Outcome::Bound},
        {"a larger bound for a larger file",
         "[\"" + std::string(kMaxJsonBytes, 'a') + "\"]", Outcome::Parsed, kMaxJsonFileBytes},
        {"not JSON", "{\"a\": ", Outcome::NotJson},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        pt::ptree tree;
        // A mark put in beforehand, which shows after a refusal that the caller's tree was not
        // touched.
        tree.put("kept", "yes");
        const Outcome outcome = Parse(c.text, tree, c.maxBytes);
        EXPECT_EQ(outcome, c.outcome);
        if (outcome != Outcome::Parsed)
        {
            EXPECT_EQ(tree.get<std::string>("kept", ""), "yes");
        }
    }
}

TEST(JsonReader, ABoundErrorSaysWhichBoundAndWhere)
{
    pt::ptree tree;
    try
    {
        // At two bytes an element the inner array holds about one and a half times the allowed
        // values. It starts after the line feed, hence the 2 in the message.
        ParseJson("[0,\n" + ArrayOfZeros(3 * kMaxJsonValues) + "]", tree, "reply");
        FAIL() << "parsed";
    }
    catch (const JsonBoundError& error)
    {
        EXPECT_STREQ(error.what(), "reply(2): more than 100000 values");
    }
}

// The field is given with its colon, so that it cannot match a longer name. stol skips the blanks
// before the number and stops at the unit after it. The result is -1 when the field is not there.
long ResidentKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.compare(0, std::string(field).size(), field) == 0)
            return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

// The most that parsing text adds to the resident memory of a fresh child
// of this process, in KiB; -1 when it cannot be measured.
long ParsePeakKiB(const std::string& text)
{
    int answer[2];
    if (pipe(answer) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0)
    {
        close(answer[0]);
        // Starts the peak afresh from what the child holds now.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = ResidentKiB("VmRSS:");
        {
            pt::ptree tree;
            Parse(text, tree);
        }
        // The peak still includes the tree, although the tree is already gone at this point.
        const long grown = ResidentKiB("VmHWM:") - before;
        // If the first reading failed nothing is sent, and the parent reads end of file and
        // answers -1.
        const bool sent = before >= 0 && write(answer[1], &grown, sizeof grown) == sizeof grown;
        _exit(sent ? 0 : 1);
    }
    // The parent has to give up its own writing end, or the read below would wait forever for a
    // child that ended without an answer.
    close(answer[1]);
    long grown = -1;
    if (read(answer[0], &grown, sizeof grown) != sizeof grown)
        grown = -1;
    close(answer[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return grown;
}

TEST(JsonReader, ParsingAnyDocumentTakesLessThan64MiB)
{
    struct Case
    {
        const char* name;
        std::string text;
    };
    // Refused documents are measured as well, because a refusal must not cost much memory either.
    const Case cases[] = {
        {"4 MiB of small values", ArrayOfZeros(kMaxJsonBytes)},
        {"100,000 keys", ObjectOfKeys(100000)},
        {"the most values and bytes accepted",
         ObjectOfKeys(kMaxJsonValues - 1, kMaxJsonBytes - 64)},
        {"the largest string accepted", "[\"" + std::string(kMaxJsonBytes - 4, 'a') + "\"]"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const long grown = ParsePeakKiB(c.text);
        // Needed before the upper bound: the -1 of a failed measurement would pass that check.
        ASSERT_GE(grown, 0);
        EXPECT_LT(grown, kParseBoundKiB);
    }
}

}  // namespace
}  // namespace Korvane::Test
