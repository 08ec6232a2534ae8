#include "platform/ToolPaths.h"

#include "platform/CarriedFiles.h"
#include "platform/SystemPaths.h"

namespace Korvane::Platform
{

namespace
{
std::string CarriedTool(const char* name)
{
    return CarriedFilesFolder() + "/" + name;
}
}  // namespace

std::string DiskImageToolPath()
{
    return CarriedTool("hdiutil");
}

std::string UnmountToolPath()
{
    return CarriedTool("umount");
}

std::string OpenToolPath()
{
    return CarriedTool("open");
}

std::string InstallerPath()
{
    return InstalledHelperLayout().installer;
}

std::string CarriedInstallerPath()
{
    return CarriedTool("installer");
}

}  // namespace Korvane::Platform
