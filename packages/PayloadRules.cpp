/*
 * Decides from names and link texts alone, without touching the file system, whether a payload
 * entry may go into the target folder. PayloadEntryRefusal judges a single entry and returns an
 * empty string to accept it or a sentence that refuses it. LinkStaysInside follows a link through
 * the package's other links, so it needs the map of them. Both work on paths relative to the
 * target, which PathComponents splits into names.
 */
#include "packages/PayloadRules.h"

#include <cstring>
#include <deque>
#include <vector>

#include "packages/PackageManifest.h"

namespace Korvane::Packages
{

namespace
{
// As many link expansions as the kernel allows while resolving one path.
constexpr int kMaxLinkExpansions = 40;

// An absolute path without ".", ".." or repeated "/" ("/a/./b/../c" gives
// "/a/c"), by its text alone.
std::string LexicallyNormal(const std::string& absolute)
{
    std::vector<std::string> kept;
    for (const auto& part : PathComponents(absolute))
    {
        // A ".." at the root is dropped, because the root is its own parent: "/../a" gives "/a".
        if (part == "..")
        {
            if (!kept.empty())
                kept.pop_back();
        }
        else if (part != ".")
            kept.push_back(part);
    }
    std::string normal;
    for (const auto& part : kept)
        normal += "/" + part;
    return normal.empty() ? "/" : normal;
}

std::string Entry(const std::string& name)
{
    return "entry \"" + ShownEntryName(name) + "\" ";
}

// The added "/" makes the match end at a whole name: "a/c" is below "a", but "ab/c" is not.
bool IsOrIsBelow(const std::string& normal, const std::string& folder)
{
    return normal == folder || normal.compare(0, folder.size() + 1, folder + "/") == 0;
}

// The names at the target's root that the installer writes or reads itself.
bool IsReserved(const std::string& normal)
{
    return normal == kManifestEntryName || IsOrIsBelow(normal, kStagingFolderName) ||
           IsPatchEntryName(normal);
}

// Returns the end of a sentence that Entry begins, or null when the type is acceptable.
const char* TypeFault(PayloadEntryType type, const std::string& linkText)
{
    switch (type)
    {
        case PayloadEntryType::File:
        case PayloadEntryType::Folder:
            return nullptr;
        case PayloadEntryType::Link:
            return linkText.empty() ? "is an empty link" : nullptr;
        case PayloadEntryType::HardLink:
            return "is a hard link";
        case PayloadEntryType::Device:
            return "is a device node";
        case PayloadEntryType::Fifo:
            return "is a FIFO";
        case PayloadEntryType::Socket:
            return "is a socket";
        case PayloadEntryType::Unknown:
            break;
    }
    return "is of an unknown type";
}
}  // namespace

bool IsPatchEntryName(const std::string& normal)
{
    return IsOrIsBelow(normal, kPatchFolderName);
}

// The name is normalised first because the later checks compare against normal names; an empty
// result means it has no place in the target.
std::string PayloadEntryRefusal(const std::string& name, PayloadEntryType type,
                                const std::string& linkText)
{
    const std::string normal = NormalEntryName(name);
    if (normal.empty())
        return Entry(name) + "lies outside the target";
    std::string refusal = EntryNameRefusal(normal);
    if (!refusal.empty())
        return refusal;
    if (IsReserved(normal))
        return Entry(normal) + "has a name the installer keeps for itself";
    if (const char* fault = TypeFault(type, linkText))
        return Entry(normal) + fault;
    return {};
}

// Walks the link name by name, with stack as the current place below the target and rest as the
// names still to visit. From "a/b/l", the text "../../c" empties the stack and ends at "c", while
// "../../../c" needs one more step up and is refused.
bool LinkStaysInside(const std::string& path, const std::string& text, const PayloadLinks& links,
                     const std::string& target)
{
    const std::string targetPrefix = LexicallyNormal(target);
    // A relative link starts from the folder that holds it, so the link's own name is taken off.
    std::vector<std::string> stack = PathComponents(path);
    if (!stack.empty())
        stack.pop_back();
    std::deque<std::string> rest;
    // Puts the link's names in front of rest, so they are walked before whatever followed the link
    // in the path.
    const auto follow = [&](const std::string& linkText)
    {
        std::string relative = linkText;
        // An absolute link must point at or below the target, and is then walked from the target's
        // root. With target "/opt/x", "/opt/x/lib" becomes "/lib", while "/opt/xy" is refused.
        if (!linkText.empty() && linkText[0] == '/')
        {
            const std::string normal = LexicallyNormal(linkText);
            if (targetPrefix != "/" && normal != targetPrefix &&
                normal.compare(0, targetPrefix.size() + 1, targetPrefix + "/") != 0)
                return false;
            relative = targetPrefix == "/" ? normal : normal.substr(targetPrefix.size());
            stack.clear();
        }
        const auto parts = PathComponents(relative);
        rest.insert(rest.begin(), parts.begin(), parts.end());
        return true;
    };
    if (!follow(text))
        return false;
    for (int expansions = 0; !rest.empty();)
    {
        const std::string part = rest.front();
        rest.pop_front();
        if (part == ".")
            continue;
        if (part == "..")
        {
            if (stack.empty())
                return false;
            stack.pop_back();
            continue;
        }
        stack.push_back(part);
        std::string walked;
        for (const auto& component : stack)
            walked += walked.empty() ? component : "/" + component;
        // A name that is itself a link is replaced by its text: at "a/l" with the text "../b", "l"
        // is popped, ".." leaves "a", and the walk goes on to "b".
        const auto link = links.find(walked);
        if (link == links.end())
            continue;
        // Ends the walk for links that point at each other, which would otherwise never empty
        // rest.
        if (++expansions > kMaxLinkExpansions)
            return false;
        stack.pop_back();
        if (!follow(link->second))
            return false;
    }
    return true;
}

// Drops empty names but keeps "." and "..", so "/a//b/" gives "a" and "b", and an empty path gives
// an empty list.
std::vector<std::string> PathComponents(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size())
    {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string LinkOutsideRefusal(const std::string& path)
{
    return Entry(path) + "links outside the target";
}

}  // namespace Korvane::Packages
