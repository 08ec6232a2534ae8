// Writes a scanner definition of many products, and the version files its
// rules point at, into a folder, so that loading and scanning can be timed at
// the sizes a large catalogue reaches. Single-threaded helper of the benchmarks.
#pragma once

#include <string>

namespace Korvane::Bench
{

// Writes folder/definition.json with `products` entries sharing one template,
// and the JSON version files of folder/versions that their rules read (every
// tenth product has none, so scans also see missing files). Returns the path
// of the definition.
std::string WriteScannerDefinition(const std::string& folder, int products);

}  // namespace Korvane::Bench
