// Stand-in for the package manifest library until it lands: the same names,
// the same JSON. Removed when packages/PackageManifest.h arrives.
#pragma once

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace Korvane::Packages
{

inline const char* const kManifestEntryName = "+MANIFEST";

struct PackageManifest
{
    std::string sku;
    std::string version;
    std::vector<std::string> uninstallers;
};

// Accepts no "/" and no leading dot, so a SKU can begin a file name without naming another folder.
// The ranges are spelled out so that the locale has no say.
inline bool IsValidSku(const std::string& sku)
{
    if (sku.empty() || sku.size() > 64 || sku.front() == '.')
        return false;
    for (char c : sku)
    {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!allowed)
            return false;
    }
    return true;
}

// Laid out by hand because property_tree would write an empty list as "" instead of []. Only the
// quoting and escaping of strings is left to it.
inline std::string FormatPackageManifest(const PackageManifest& manifest)
{
    auto quoted = [](const std::string& text) {
        boost::property_tree::ptree value;
        value.put_value(text);
        boost::property_tree::ptree holder;
        holder.add_child("v", value);
        std::ostringstream out;
        boost::property_tree::write_json(out, holder, false);
        const std::string json = out.str();  // {"v":"..."}\n
        // Cuts 5 characters in front and 2 behind: for 1.0 the JSON has 12 characters, and the 5
        // that remain are "1.0" with its quotes.
        return json.substr(5, json.size() - 7);
    };
    std::string text = "{\n    \"sku\": " + quoted(manifest.sku) + ",\n    \"version\": " +
                       quoted(manifest.version) + ",\n    \"uninstallers\": [";
    for (size_t i = 0; i < manifest.uninstallers.size(); ++i)
        text += (i ? ", " : "") + quoted(manifest.uninstallers[i]);
    return text + "]\n}\n";
}

}  // namespace Korvane::Packages
