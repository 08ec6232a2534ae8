/*
 * Looks for the first reason why a product reply, or the files its description names, would not
 * do, and returns it as a sentence; an empty text means no fault. ReplyFault parses the reply and
 * passes its elements to ElementFault, which runs the updater's own reader and asks Explanation
 * for the cause only when that reader refuses. FileFactsFault is a separate check that compares
 * sizes and checksums written in a description with the files in the catalog.
 */
#include "resources-server/ReplyCheck.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <utility>
#include <vector>

#include "basictools/JsonReader.h"
#include "basictools/StringUtils.h"
#include "description/DescribedDeltas.h"
#include "description/DescriptionMembers.h"
#include "description/ProductDescription.h"
#include "packages/VersionToNumber.h"

namespace Korvane::Tools
{

namespace
{
using boost::property_tree::ptree;
namespace um = Korvane::Description;

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// Lets RequiredText decide and drops its result, so that this check cannot differ from the parser
// on what counts as a text.
bool IsText(const ptree& node, const std::string& path)
{
    try
    {
        um::RequiredText(node, path);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// The index counts from 0 and the message from 1: index 0 is reported as "component 1".
std::string ComponentFault(const ptree& component, size_t index)
{
    const std::string where = "component " + std::to_string(index + 1) + ": ";
    for (const char* member : {"checksum", "kind", "hash", "permalink"})
    {
        if (!IsText(component, member))
            return where + Quoted(member) + " is missing or not a text";
    }
    try
    {
        um::RequiredUnsigned64(component, "size");
    }
    catch (const std::exception&)
    {
        return where + "\"size\" is missing or not a whole number of bytes";
    }
    return {};
}

// Why the parser refused the element, in the order in which it reads the
// members; the parser alone decides whether it refuses.
std::string Explanation(const std::string& key, const ptree& element)
{
    if (!IsText(element, "product_sku"))
        return "\"product_sku\" is missing or not a text";
    const std::string sku = um::RequiredText(element, "product_sku");
    // The id may be absent, and a match on either name is enough: with SKU "A" and id "B", the key
    // "B" passes and "C" is reported.
    const std::string id =
        IsText(element, "product_id") ? um::RequiredText(element, "product_id") : std::string();
    if (sku != key && id != key)
        return "\"product_sku\" is " + Quoted(sku) + " but the updater asks for " + Quoted(key) +
               " (the description's file name)";
    for (const char* member : {"permalink", "version"})
    {
        if (!IsText(element, member))
            return Quoted(member) + " is missing or not a text";
    }
    // A link of the wrong type is a fault in itself; an empty one only makes "resources_site_link"
    // necessary.
    std::string productPage;
    try
    {
        productPage = um::OptionalText(element, "links.product_page.href");
    }
    catch (const std::exception&)
    {
        return "\"links.product_page.href\" is not a text";
    }
    if (productPage.empty() && !IsText(element, "resources_site_link"))
        return "\"resources_site_link\" is missing (or not a text) and \"links.product_page.href\" "
               "gives no product page either";
    const std::string version = um::RequiredText(element, "version");
    try
    {
        // Only the part before the first dot is converted, and only for its exception: "12.x"
        // passes as 12, while "v12.1" throws, as does a number too large for an int.
        std::stoi(version.substr(0, version.find('.')));
    }
    catch (const std::exception&)
    {
        return "\"version\" " + Quoted(version) + " does not start with a number";
    }
    if (const auto components = element.get_child_optional("components"))
    {
        size_t index = 0;
        for (const auto& component : *components)
        {
            const std::string fault = ComponentFault(component.second, index++);
            if (!fault.empty())
                return fault;
        }
    }
    // The parser has refused the element even if no check above found the cause. An empty text
    // here would reach ReplyFault as "no fault".
    return "the updater's description parser refuses it";
}

// The release notes have a fault of their own to name; the read below would
// only say that the element is refused.
std::string NotesFault(const ptree& element)
{
    // Absent notes are no fault. Where there are some, the conversion runs only to see whether it
    // throws.
    const auto notes = element.get_child_optional("release_notes_html");
    if (!notes)
        return {};
    try
    {
        um::PlainQuotedNotes(um::OptionalText(element, "release_notes_html"));
    }
    catch (const std::exception&)
    {
        return "\"release_notes_html\" is not a text in UTF-8";
    }
    return {};
}

std::string ElementFault(const std::string& key, const ptree& element)
{
    const std::string notesFault = NotesFault(element);
    if (!notesFault.empty())
        return notesFault;
    // The updater knows the product's name before it reads, so the element's
    // "name" is not read.
    um::ProductDescription description;
    // The reader's own failure text is not passed on; Explanation names the member instead.
    std::string failure;
    if (!um::ReadProductDescription(element, {key, key, {}}, description, failure))
        return Explanation(key, element);
    // The updater looks an element up by its id before its SKU.
    const std::string id = um::OptionalText(element, "product_id");
    // Stricter than the test in Explanation: a matching SKU does not make up for a different id.
    // With SKU "A", id "B" and key "A" the element is reported; without an id it passes.
    if (!id.empty() && id != key)
        return "\"product_id\" is " + Quoted(id) +
               ": the updater files the description under that product, not under " + Quoted(key);
    // Explanation looks at the leading number only, so a version such as "12.x" gets past that
    // test and has to be caught here.
    if (!Packages::IsComparableVersion(description.version))
        return "\"version\" " + Quoted(EscapeControlCharacters(description.version)) +
               " is not a version the updater can compare: two to four numbers from 0 to 65535, "
               "separated by dots";
    const std::string& permalink = description.permalink;
    // The name is what follows the last slash: "a/b.dmg" gives "b.dmg", but "a/" gives nothing to
    // save under.
    if (permalink.empty() || permalink.back() == '/')
        return "\"permalink\" " + Quoted(permalink) +
               " ends with \"/\"; the updater saves the installer under the text after the last "
               "\"/\"";
    // A delta the updater leaves out costs every user of its version the
    // whole image.
    std::vector<std::string> refused;
    // Only the list of refused deltas matters here; the deltas that were read are dropped.
    Description::ReadDescribedDeltas(element, &refused);
    if (!refused.empty())
        return refused.front() + ": the updater leaves it out";
    return {};
}

// Compares one node, be it the product, a component or a delta, with its file. An absolute
// address, or a permalink for which the catalog gives no path, leaves nothing to compare and
// counts as no fault. The prefix in where tells the reader which node is meant.
std::string FileFault(const Catalog& catalog, const ptree& node, const std::string& where)
{
    const std::string permalink = node.get<std::string>("permalink", "");
    if (permalink.empty() || IsAbsoluteUrl(permalink))
        return {};
    const std::string path = catalog.FilePath(permalink);
    if (path.empty())
        return {};
    // The property tree keeps numbers as text, so 100 and "100" are equal here, but "0100" is a
    // fault for a file of 100 bytes.
    if (const auto size = node.get_optional<std::string>("size"))
    {
        const std::string actual = std::to_string(boost::filesystem::file_size(path));
        if (*size != actual)
            return where + "\"size\" is " + Quoted(*size) + " but files/" + permalink + " has " +
                   actual + " bytes (leave \"size\" out to have it filled in)";
    }
    // Checked after the size, so that a wrong size is reported without computing a digest.
    if (const auto checksum = node.get_optional<std::string>("checksum"))
    {
        const std::string actual = catalog.Digest(path);
        if (*checksum != actual)
            return where + "\"checksum\" is " + Quoted(*checksum) + " but the MD5 of files/" +
                   permalink + " is " + actual +
                   " (lower-case; leave \"checksum\" out to have it filled in)";
    }
    return {};
}
}  // namespace

std::string ReplyFault(const std::string& key, const std::string& replyText)
{
    ptree reply;
    try
    {
        // Only JSON errors become a fault text; any other exception goes on to the caller.
        Korvane::ParseJson(replyText, reply, "reply");
    }
    catch (const boost::property_tree::json_parser_error& error)
    {
        return "the reply is not JSON that the updater reads: " + error.message();
    }
    const auto resources = reply.get_child_optional("resources");
    if (!resources || resources->empty())
        return "the reply describes no product";
    // Each element is held against the same key, so one that describes another product is a fault
    // even beside a correct one.
    for (const auto& element : *resources)
    {
        const std::string fault = ElementFault(key, element.second);
        if (!fault.empty())
            return fault;
    }
    return {};
}

std::string FileFactsFault(const Catalog& catalog, const ptree& description)
{
    std::string fault = FileFault(catalog, description, "");
    if (!fault.empty())
        return fault;
    // The first pair spells out its type because the bare braces after it give the compiler
    // nothing to deduce one from. A list that the description lacks is skipped.
    for (const auto& [list, name] : {std::pair<const char*, const char*>{"components", "component"},
                                     {kDeltasMember, "delta"}})
    {
        const auto items = description.get_child_optional(list);
        if (!items)
            continue;
        size_t index = 0;
        for (const auto& item : *items)
        {
            fault = FileFault(catalog, item.second,
                              std::string(name) + " " + std::to_string(++index) + ": ");
            if (!fault.empty())
                return fault;
        }
    }
    return {};
}

}  // namespace Korvane::Tools
