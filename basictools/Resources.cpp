/*
 * Works out where the program's data lives and what the product is called. The constructor settles
 * both once: the data path from the table of special folders, the name from the path of the binary
 * that holds this code. The resources folder instead comes from outside, through
 * SetResourcesFolder. The getters hand out copies made under one mutex, so a caller's string stays
 * valid while another thread sets the folder.
 */
#include "basictools/Resources.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>

#include <cstdio>

#include "basictools/CLog.h"
#include "basictools/StringUtils.h"

namespace Korvane
{

namespace
{
// The position in this table is the index callers pass, so entries must keep their order; an empty
// entry still counts as found.
const char* const kSpecialFolders[] = {
    "/Library/", "", "", "~/Desktop/", "~/Downloads/", "~/", "/", "~/Documents/",
};

std::string StripTrailingSeparators(std::string path)
{
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    return path;
}
}  // namespace

bool GetSpecialFolder(unsigned index, std::string& folder)
{
    if (index >= sizeof kSpecialFolders / sizeof kSpecialFolders[0])
        return false;
    folder = kSpecialFolders[index];
    // Without HOME the folder keeps its literal "~", and the call still returns true.
    const char* home = std::getenv("HOME");
    if (!folder.empty() && folder[0] == '~' && home)
        folder = home + folder.substr(1);
    return true;
}

std::string GetModuleFullPath()
{
    // Looks up the loaded module that contains this function's own address, so inside a shared
    // library the result is the library's path, not the program's.
    Dl_info info{};
    link_map* module = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&GetModuleFullPath), &info,
                reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0 ||
        !info.dli_fname)
    {
        std::fputs("dladdr failed\n", stderr);
        return {};
    }
    // For the program itself the loader names the module by argv[0], which
    // is whatever the caller chose (a bare name when started through PATH);
    // the kernel knows the real file.
    std::string path = info.dli_fname;
    if (module && module->l_name && module->l_name[0] == '\0')
        path = "/proc/self/exe";
    // A relative name holds only for the current directory and /proc/self/exe is itself a link, so
    // both are resolved; if that fails, the unresolved path is kept.
    if (path.empty() || path[0] != '/' || path == "/proc/self/exe")
    {
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved))
            path = resolved;
    }
    return ReplaceAll(path, "/./", "/");
}

std::string GetParentFolder(const std::string& path)
{
    // Trailing separators go first, so "/a/b/" gives "/a" and not "/a/b"; "/a" and "/" both give
    // an empty string.
    const std::string trimmed = StripTrailingSeparators(path);
    const auto slash = trimmed.rfind('/');
    if (slash == std::string::npos)
        return {};
    return trimmed.substr(0, slash);
}

Resources::Resources()
{
    CLog* log = CLog::GetInstance();
    const bool found = GetSpecialFolder(0, programDataPath_);
    log->Log("description", CLog::Info, "[CONF] ProgramData Path : ", programDataPath_);
    if (!found)
        log->Log("description", CLog::Error, "[CONF] ProgramData not found - Path : ",
                 programDataPath_);
    programDataPath_ = StripTrailingSeparators(programDataPath_);

    const std::string modulePath = GetModuleFullPath();
    log->Log("description", CLog::Notice, "[CONF] GetDyLibFullPath filename:", modulePath);
    if (modulePath.empty())
    {
        log->Log("description", CLog::Notice, "[CONF] DyLibFullPath not found - Path : ",
                 modulePath);
        // The product name stays empty in this case.
        return;
    }
    const auto slash = modulePath.rfind('/');
    // Only the last extension is cut: "/opt/x/Tool.1.so" gives the base "Tool.1.so" and the name
    // "Tool.1".
    const std::string base = slash == std::string::npos ? modulePath : modulePath.substr(slash + 1);
    const auto dot = base.rfind('.');
    productName_ = dot == std::string::npos ? base : base.substr(0, dot);
    if (productName_ == "Tonal Deck 3")
        productName_ = "Tonal Deck 4";
    log->Log("description", CLog::Notice, "[CONF] productname:", productName_);
}

std::string Resources::GetProgramDataPath() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return programDataPath_;
}

std::string Resources::GetProductName() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return productName_;
}

std::string Resources::GetResourcesFolder() const
{
    std::string folder;
    {
        // The lock covers only the copy, so it is already released when the error below is logged.
        std::lock_guard<std::mutex> guard(lock_);
        folder = resourcesFolder_;
    }
    if (folder.empty())
        CLog::GetInstance()->Log("description", CLog::Error, "Resources Folder not yet defined");
    return folder;
}

void Resources::SetResourcesFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> guard(lock_);
    resourcesFolder_ = folder;
}

}  // namespace Korvane
