#include "scanner/JsonFile.h"

#include <boost/property_tree/json_parser.hpp>
#include <fstream>

#include "basictools/JsonReader.h"

namespace Korvane::UpdateManager
{

bool ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree, std::string& error)
{
    try
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw boost::property_tree::json_parser_error("cannot open file", path, 0);
        // The files of the machine may be larger than any reply, but they
        // too are read within a bound.
        ReadJson(in, tree, path, kMaxJsonFileBytes);
        return true;
    }
    catch (const boost::property_tree::ptree_error& exception)
    {
        error = exception.what();
        return false;
    }
}

}  // namespace Korvane::UpdateManager
