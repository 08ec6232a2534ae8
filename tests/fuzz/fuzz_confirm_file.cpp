// Confirmation files lie in the download folder, which other processes may
// write to: any bytes as the confirmation of a 7-byte installer. Properties:
// a confirmation is kept exactly when it proves the installer, and it cannot
// prove a size that its text does not hold.
#include <boost/filesystem/operations.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "FuzzInput.h"
#include "updatemanager/install/ConfirmFile.h"

using namespace Korvane::UpdateManager;

namespace
{
const std::string& InstallerFile()
{
    static const std::string path = []
    {
        const std::string file = Korvane::Fuzz::ScratchFolder() + "/setup.dmg";
        std::ofstream(file, std::ios::binary) << "payload";
        return file;
    }();
    return path;
}

void Require(bool property)
{
    if (!property)
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& file = InstallerFile();
    const std::string confirmPath = file + ".confirm";
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::ofstream(confirmPath, std::ios::binary | std::ios::trunc) << text;

    InstallerExtension(file);
    const bool proven = CheckConfirmFile(file, confirmPath);
    Require(proven == boost::filesystem::exists(confirmPath));
    Require(!proven || text.find('7') != std::string::npos);
    return 0;
}
