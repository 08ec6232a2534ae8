// Turns the rules of a scanner definition entry into version finders. A rule
// is an object whose first member names the finder ("file", "json" or
// "regkey") and holds its argument. Called while the scanner loads.
#pragma once

#include "model/ProductRecord.h"
#include "scanner/DefinitionValues.h"
#include "scanner/VersionFinderSet.h"

namespace Korvane::UpdateManager
{

// Appends a finder to set for each usable element of rules, in order; bad
// rules are logged and skipped.
void AddScanRules(const DefinitionNode& rules, const ProductRecord& record, VersionFinderSet& set);

}  // namespace Korvane::UpdateManager
