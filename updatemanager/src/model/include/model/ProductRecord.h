// What is known about a product on this machine: identity, name, installed
// version, uninstaller candidates and named properties. Filled by the scanner
// or the application; a value type (copies are deep). Owned by the thread that
// owns the product map.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>
#include <vector>

#include "model/ProductIdentity.h"

namespace Korvane::UpdateManager
{

struct ProductRecord
{
    ProductRecord() = default;
    ProductRecord(ProductIdentity productIdentity, std::string productName,
                  std::string productInstalledVersion);

    // Recomputes uninstallerFound and uninstallerIndex from the candidates on
    // disk; run whenever the record may have changed.
    void UpdateUninstaller();
    // The chosen candidate, else the first one, else empty.
    std::string UninstallerPath() const;

    ProductIdentity identity;
    std::string name;
    std::string installedVersion;
    std::vector<std::string> uninstallerPaths;
    bool uninstallerFound = false;
    std::string uninstallerMinVersion;
    unsigned uninstallerIndex = 0;
    bool getResources = true;
    bool macArmPatchNeeded = false;
    boost::property_tree::ptree properties;
    std::string prefsPath;
};

}  // namespace Korvane::UpdateManager
