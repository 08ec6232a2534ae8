/*
 * Turns the property list of an application bundle into a dotted version of three or four numbers.
 * ReadPropertyListVersion parses the file and hands its top dict to ReadBundleVersion, which takes
 * the text of one of two keys and passes it to NormalisedVersion. That splits the text at the dots
 * and reads the number at the start of each piece. A list that cannot be read gives false, while a
 * version text that cannot be used gives true with an empty version.
 */
#include "scanner/BundleVersion.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "basictools/xml_tools/xml_tools.h"

namespace Korvane::UpdateManager
{

namespace
{
using XmlNode = rapidxml::xml_node<char>;

// Compares the length before the bytes, because a rapidxml name points into the parsed text and
// need not end in a zero.
bool NameIs(const XmlNode& node, const char* name)
{
    return node.name_size() == std::strlen(name) &&
           std::memcmp(node.name(), name, node.name_size()) == 0;
}

bool ValueIs(const XmlNode& node, const std::string& text)
{
    return node.value_size() == text.size() &&
           std::memcmp(node.value(), text.data(), text.size()) == 0;
}

// The string that immediately follows the first <key> holding key; anything
// else in that place (an integer, a nested dict, text) gives the empty text.
std::string PropertyListString(const XmlNode& dictionary, const std::string& key)
{
    for (const XmlNode* node = dictionary.first_node("key"); node; node = node->next_sibling("key"))
    {
        if (!ValueIs(*node, key))
            continue;
        const XmlNode* value = node->next_sibling();
        if (!value || value->type() != rapidxml::node_element || !NameIs(*value, "string"))
            return {};
        // Copies the text out, so the result does not depend on the parsed buffer.
        return std::string(value->value(), value->value_size());
    }
    return {};
}

// Leading white space is skipped and reading stops at the first non-digit
// ("3b" is 3); no leading digit, or a number too large, fails.
std::optional<unsigned long> LeadingNumber(const std::string& piece)
{
    size_t start = 0;
    // The cast matters: isspace is undefined for a negative char, which a UTF-8 byte can be.
    while (start < piece.size() && std::isspace(static_cast<unsigned char>(piece[start])))
        ++start;
    unsigned long number = 0;
    // from_chars skips no white space itself, hence the loop above, and takes no sign for an
    // unsigned type, so "-1" fails.
    const auto read = std::from_chars(piece.data() + start, piece.data() + piece.size(), number);
    if (read.ec != std::errc())
        return std::nullopt;
    return number;
}

std::vector<std::string> NonEmptyPieces(const std::string& version)
{
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, version, boost::algorithm::is_any_of("."),
                            boost::algorithm::token_compress_on);
    // Compression merges neighbouring dots, but a dot at either end still leaves an empty piece:
    // ".1.2.3" splits into "", "1", "2" and "3".
    std::vector<std::string> nonEmpty;
    for (std::string& piece : pieces)
    {
        if (!piece.empty())
            nonEmpty.push_back(std::move(piece));
    }
    return nonEmpty;
}

std::string NormalisedVersion(const std::string& version)
{
    const std::vector<std::string> pieces = NonEmptyPieces(version);
    if (pieces.size() < 3)
        return {};
    std::string result;
    for (size_t index = 0; index < 3; ++index)
    {
        const auto number = LeadingNumber(pieces[index]);
        // One unreadable piece among the first three voids the whole version, so "10.x.3" gives
        // the empty text.
        if (!number)
            return {};
        result += (index == 0 ? "" : ".") + std::to_string(*number);
    }
    if (pieces.size() > 3)
    {
        if (const auto fourth = LeadingNumber(pieces[3]))
            result += "." + std::to_string(*fourth);
    }
    return result;
}
}  // namespace

std::string ReadBundleVersion(const XmlNode& topDictionary)
{
    std::string version = PropertyListString(topDictionary, "CFBundleVersion");
    // The second key is consulted only when the first yields no text at all.
    if (version.empty())
        version = PropertyListString(topDictionary, "CFBundleShortVersionString");
    return NormalisedVersion(version);
}

bool ReadPropertyListVersion(const std::string& plistPath, std::string& version)
{
    rapidxml::xml_document<char> document;
    // rapidxml nodes point into the text they were parsed from, so the buffer has to live as long
    // as the document is read.
    std::vector<char> buffer;
    try
    {
        if (!xml_tools::ParseFile(plistPath, document, buffer, false))
            return false;
    }
    catch (const std::exception&)
    {
        // A malformed property list is no version, not an error worth a line.
        return false;
    }
    const XmlNode* plist = document.first_node("plist");
    const XmlNode* dictionary = plist ? plist->first_node("dict") : nullptr;
    if (!dictionary)
        return false;
    version = ReadBundleVersion(*dictionary);
    return true;
}

}  // namespace Korvane::UpdateManager
