// Reading one product description of the resources server, as the update
// manager does for every product of every reply.
#include <benchmark/benchmark.h>

#include <boost/property_tree/json_parser.hpp>
#include <sstream>

#include "updatemanager/DescriptionParser.h"

namespace
{
using Korvane::UpdateManager::ParseDescription;
using Korvane::UpdateManager::ProductInfo;

// Turns text into a tree with the property tree reader once, before timing starts, so the loop in
// BM_ParseDescription pays only for reading the finished tree.
boost::property_tree::ptree Element(int components)
{
    std::string text =
        R"({"product_sku": "ABC", "product_id": "1234", "name": "Product ABC",
            "version": "7.12.0.300", "permalink": "http://127.0.0.1/files/abc.dmg",
            "links": {"product_page": {"href": "http://example.com/abc"},
                      "faq_page": {"href": "http://example.com/abc/faq"},
                      "buy": {"href": "http://example.com/abc/buy"}},
            "platform_min_version": "10.13", "platform_display_version": "10.13 or later",
            "size": "1073741824", "checksum": "cd573cfaace07e7949bc0c46028904ff",
            "components": [)";
    // The comma goes before every entry but the first, which keeps the array valid JSON for any
    // count: 0 leaves it empty, 2 gives hashes h0 and h1 with one comma between them.
    for (int i = 0; i < components; ++i)
        text += std::string(i == 0 ? "" : ",") + R"({"checksum": "0123456789abcdef0123456789abcdef",
                 "kind": "content)" +
                std::to_string(i) + R"(", "hash": "h)" + std::to_string(i) +
                R"(", "size": 1048576, "permalink": "http://127.0.0.1/files/c.zip"})";
    text += "]}";
    std::istringstream in(text);
    boost::property_tree::ptree element;
    boost::property_tree::read_json(in, element);
    return element;
}

void BM_ParseDescription(benchmark::State& state)
{
    const auto element = Element(static_cast<int>(state.range(0)));
    // Lives across iterations, so from the second one on the parser writes into an object that an
    // earlier pass has filled.
    ProductInfo product;
    product.record.identity = {"ABC", "soft"};
    for (auto _ : state)
    {
        if (!ParseDescription(product, element))
            state.SkipWithError("the description did not parse");
        benchmark::DoNotOptimize(product);
    }
    state.SetItemsProcessed(state.iterations());
}
// Without components and with eight: the difference between the two times is what the component
// list costs.
BENCHMARK(BM_ParseDescription)->Arg(0)->Arg(8);

}  // namespace
