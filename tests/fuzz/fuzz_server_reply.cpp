// A resources server's reply as raw bytes, as a hostile server or a network
// attacker may send it: the bounded JSON reader, then description parsing of
// every element, as the update manager reads a reply. Either may refuse the
// input; neither may crash or run away with the stack or the memory, and a
// refused element always comes with the reason the user is told.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/property_tree/json_parser.hpp>

#include "FuzzInput.h"
#include "basictools/JsonReader.h"
#include "updatemanager/DescriptionParser.h"

using namespace Korvane::UpdateManager;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Release notes pages are written below the resources folder, which
    // follows HOME: keep them in the scratch folder.
    setenv("HOME", Korvane::Fuzz::ScratchFolder().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    boost::property_tree::ptree reply;
    try
    {
        Korvane::ParseJson(text, reply, "reply");
    }
    catch (const boost::property_tree::json_parser_error&)
    {
        return 0;
    }
    const auto resources = reply.get_child_optional("resources");
    if (!resources)
        return 0;
    for (const auto& element : *resources)
    {
        ProductInfo product;
        product.record = ProductRecord({"SKU", "soft"}, "", "0.0");
        std::string failure;
        if (!ParseDescription(product, element.second, failure) && failure.empty())
            std::abort();
    }
    return 0;
}
