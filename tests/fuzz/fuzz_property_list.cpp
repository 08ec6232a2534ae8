// Property lists and other XML files through xml_tools: a malformed file is
// refused or raises the documented exception; a readable one yields a
// version of three or four numbers, or none.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "basictools/CException.h"
#include "basictools/xml_tools/xml_tools.h"
#include "scanner/BundleVersion.h"

namespace
{
bool IsVersionText(const std::string& version)
{
    if (version.empty())
        return true;
    int dots = 0;
    for (char c : version)
    {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 2 || dots == 3;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = Korvane::Fuzz::WriteScratchFile(data, size);
    std::string version;
    try
    {
        if (Korvane::UpdateManager::ReadPropertyListVersion(path, version) &&
            !IsVersionText(version))
            std::abort();
    }
    catch (const Korvane::CException&)
    {
    }
    for (bool fullParse : {false, true})
    {
        try
        {
            rapidxml::xml_document<> document;
            std::vector<char> buffer;
            xml_tools::FindRootNode(path, document, buffer, fullParse);
        }
        catch (const Korvane::CException&)
        {
        }
    }
    return 0;
}
