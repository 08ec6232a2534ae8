// One downloadable part of a product as the resources server lists it. A plain
// value, copied freely.
#pragma once

#include <cstdint>
#include <string>

namespace Korvane::Description
{

struct ProductComponent
{
    std::string permalink;
    std::string checksum;
    // Equal hashes mean the same content, whichever product lists the part.
    std::string hash;
    // Names the part and its component information file.
    std::string kind;
    uint64_t size = 0;
};

}  // namespace Korvane::Description
