// Reads one product description of the resources server into the product's
// entry. Called on the update manager's thread.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

#include "updatemanager/ProductInfo.h"

namespace Korvane::UpdateManager
{

// True when the element described the product and was read completely. A
// malformed element is logged and gives false; fields are stored in a fixed
// order, so a late failure leaves the earlier fields updated. Never throws.
bool ParseDescription(ProductInfo& product, const boost::property_tree::ptree& element);
// The same; on false, failure names the missing or bad member in words for
// the user.
bool ParseDescription(ProductInfo& product, const boost::property_tree::ptree& element,
                      std::string& failure);

}  // namespace Korvane::UpdateManager
