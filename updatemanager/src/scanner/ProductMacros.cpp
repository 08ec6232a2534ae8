/*
 * Replaces bracketed tokens in a text with values from one product record. The built-in tokens are
 * tested before the record's properties, so a property called "name" is never reached.
 */
#include "scanner/ProductMacros.h"

#include <optional>

namespace Korvane::UpdateManager
{

namespace
{
std::optional<std::string> MacroValue(const std::string& token, const ProductRecord& record)
{
    if (token == "name")
        return record.name;
    if (token == "sku" || token == "product_id")
        return record.identity.key;
    if (token == "type")
        return record.identity.type;
    // A property name held more than once is as unknown as a missing one, and its token stays in
    // the text.
    if (record.properties.count(token) != 1)
        return std::nullopt;
    return record.properties.find(token)->second.data();
}
}  // namespace

std::string ExpandProductMacros(const std::string& text, const ProductRecord& record)
{
    std::string result = text;
    size_t position = 0;
    while ((position = result.find('<', position)) != std::string::npos)
    {
        const size_t close = result.find('>', position);
        if (close == std::string::npos)
            break;
        const auto value = MacroValue(result.substr(position + 1, close - position - 1), record);
        if (!value)
        {
            position = close + 1;
            continue;
        }
        result.replace(position, close - position + 1, *value);
        // Moves past the inserted value, so a property x with the value "<x>" is replaced once and
        // cannot loop forever.
        position += value->size();
    }
    return result;
}

}  // namespace Korvane::UpdateManager
