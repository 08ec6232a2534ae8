// The key by which every product is known: its SKU (or numeric id as text) and
// its family ("soft", "firmware", "manual"). A plain value; any thread may copy
// it. Maps keyed by products order them by key, then by type, bytewise.
#pragma once

#include <string>
#include <tuple>

namespace Korvane::UpdateManager
{

struct ProductIdentity
{
    ProductIdentity() = default;
    ProductIdentity(std::string productKey, std::string productType = "soft")
        : key(std::move(productKey)), type(std::move(productType))
    {
    }

    std::string key;
    std::string type = "soft";
};

inline bool operator<(const ProductIdentity& left, const ProductIdentity& right)
{
    return std::tie(left.key, left.type) < std::tie(right.key, right.type);
}

inline bool operator==(const ProductIdentity& left, const ProductIdentity& right)
{
    return left.key == right.key && left.type == right.type;
}

inline bool operator!=(const ProductIdentity& left, const ProductIdentity& right)
{
    return !(left == right);
}

}  // namespace Korvane::UpdateManager
