// The scanner definition file. Loading may refuse the file (false) or throw
// the exception the scanner documents for an unknown template; nothing else
// may escape. Scanning is left out: its finders read whatever paths the
// definition names on this machine.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "basictools/CException.h"
#include "scanner/Scanner.h"

using Korvane::UpdateManager::Scanner;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = Korvane::Fuzz::WriteScratchFile(data, size);
    try
    {
        Scanner scanner("", "mac");
        scanner.Load(path);
    }
    catch (const Korvane::CException&)
    {
    }
    return 0;
}
