// Product macros of scanner definitions: "<name>", "<sku>", "<product_id>",
// "<type>" and "<property>" stand for values of the product being read.
// Pure function of its inputs; any thread.
#pragma once

#include <string>

#include "model/ProductRecord.h"

namespace Korvane::UpdateManager
{

// "<sku>" and "<product_id>" both give the record's key; any other token is
// replaced by the record's property of that name when exactly one exists.
// Unknown tokens stay; inserted text is never expanded again.
std::string ExpandProductMacros(const std::string& text, const ProductRecord& record);

}  // namespace Korvane::UpdateManager
