// Receipts as the package installer leaves them, for tests that need root to
// run an uninstaller: the script written below the install target and listed
// with its digest in a receipt. Single-threaded.
#pragma once

#include <string>

namespace Korvane::Test
{

// Writes the script at relative (below the sandbox's install target) and
// adds it to the SKU's receipt as an uninstaller, keeping what that receipt
// listed before. Returns the script's absolute path.
std::string InstallListedUninstaller(const std::string& relative, const std::string& body,
                                     const std::string& sku = "TESTS");

}  // namespace Korvane::Test
