/*
 * Replaces folder macros in a text in one pass from left to right. ExpandPathMacros picks out each
 * bracketed token, and FolderForToken finds it in a fixed table and asks for the folder.
 */
#include "scanner/PathMacros.h"

#include "basictools/Resources.h"

namespace Korvane::UpdateManager
{

namespace
{
struct PathMacro
{
    const char* token;
    unsigned specialFolder;
};

constexpr PathMacro kPathMacros[] = {
    {"<data>", 0},
    {"<pf86>", 1},
    {"<pf64>", 2},
    {"<user>", 5},
};

bool FolderForToken(const std::string& token, std::string& folder)
{
    for (const PathMacro& macro : kPathMacros)
    {
        // A failed folder lookup has the same effect as an unknown token: the macro stays in the
        // text.
        if (token == macro.token)
            return Korvane::GetSpecialFolder(macro.specialFolder, folder);
    }
    return false;
}
}  // namespace

std::string ExpandPathMacros(const std::string& text)
{
    std::string result = text;
    size_t position = 0;
    while ((position = result.find('<', position)) != std::string::npos)
    {
        const size_t close = result.find('>', position);
        if (close == std::string::npos)
            break;
        std::string folder;
        if (!FolderForToken(result.substr(position, close - position + 1), folder))
        {
            // Resumes after the ">", so "<a<data>" is looked up as one unknown token and stays
            // whole.
            position = close + 1;
            continue;
        }
        result.replace(position, close - position + 1, folder);
        position += folder.size();
    }
    return result;
}

}  // namespace Korvane::UpdateManager
