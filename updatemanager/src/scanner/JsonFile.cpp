/*
 * Loads a JSON file through the shared reader and turns property tree exceptions into false plus a
 * text; exceptions of other types pass on to the caller.
 */
#include "scanner/JsonFile.h"

#include <boost/property_tree/json_parser.hpp>
#include <fstream>

#include "basictools/JsonReader.h"

namespace Korvane::UpdateManager
{

bool ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree, std::string& error,
                  size_t maxBytes)
{
    try
    {
        std::ifstream in(path, std::ios::binary);
        // Thrown rather than returned, so that the handler below fills error in this case too.
        if (!in)
            throw boost::property_tree::json_parser_error("cannot open file", path, 0);
        ReadJson(in, tree, path, maxBytes);
        return true;
    }
    catch (const boost::property_tree::ptree_error& exception)
    {
        error = exception.what();
        return false;
    }
}

}  // namespace Korvane::UpdateManager
