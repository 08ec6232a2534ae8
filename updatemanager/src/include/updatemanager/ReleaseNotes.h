// The release notes page written for a product that has release notes: a
// fixed style block followed by the server's HTML fragment, in the resources
// folder's "temp" sub-folder. Called on the update manager's thread while a
// description is parsed.
#pragma once

#include <string>

#include "model/ProductIdentity.h"

namespace Korvane::UpdateManager
{

// Writes the page for the product and returns its percent-encoded "file://"
// URL; empty when no resources folder is defined or the page cannot be
// written (file-system errors are logged). notes must be valid UTF-8.
std::string WriteReleaseNotesPage(const ProductIdentity& identity, const std::string& notes);

}  // namespace Korvane::UpdateManager
