// The log configuration file, as a product embedding the library may ship it.
// Inputs that name an output file with a folder in it are skipped: a campaign
// runs as whoever starts it and must not create files anywhere on the
// machine. Bare names resolve below HOME, which points at the scratch folder.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "basictools/CLog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("HOME", Korvane::Fuzz::ScratchFolder().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find("OutputFile") != std::string::npos &&
        text.find_first_of("/\\") != std::string::npos)
        return 0;
    const std::string& path = Korvane::Fuzz::WriteScratchFile(data, size);
    CLog* log = CLog::GetInstance();
    log->Configure(path, "", false, false);
    int32_t level = 0;
    log->CategoryLevel("install", level);
    log->Log("install", 3, "fuzz ", size);
    // Back to silence, so that the next input starts from the same state.
    log->Configure("", "", false, false);
    return 0;
}
