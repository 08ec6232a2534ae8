// The process arguments after the program name, kept by the entry point
// exactly as the system gave them, so that the command line reaches the
// parser byte for byte (the framework's own copy is converted text). Set once
// by main before the framework starts; read on the main thread.
#pragma once

#include <string>
#include <vector>

namespace Korvane::Updater
{

void KeepProcessArguments(int argc, const char* const* argv);
const std::vector<std::string>& ProcessArguments();

}  // namespace Korvane::Updater
