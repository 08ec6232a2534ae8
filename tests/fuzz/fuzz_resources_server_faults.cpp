// The resources server's fault switches, as its command line and its
// control endpoint take them: any text as one "FILE:KIND[=VALUE][:COUNT]".
// Properties: a refusal says why; an accepted fault names a file, carries
// no negative number, and a chosen status fits a status line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "resources-server/Faults.h"

using namespace Korvane::Tools;

namespace
{
void Require(bool property)
{
    if (!property)
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string file;
    std::string error;
    Fault fault;
    if (!ParseFault(text, file, fault, error))
    {
        Require(!error.empty());
        return 0;
    }
    Require(!file.empty() && file.find(':') == std::string::npos);
    Require(text.compare(0, file.size(), file) == 0);
    Require(fault.value >= 0 && fault.count >= 0);
    Require(fault.kind != FaultKind::Status || (fault.value >= 100 && fault.value <= 999));
    FaultKind named;
    Require(ParseFaultKind(FaultKindName(fault.kind), named) && named == fault.kind);
    return 0;
}
