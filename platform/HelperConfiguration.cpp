#include "platform/HelperConfiguration.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>

namespace Korvane::Platform
{

bool WriteHelperConfiguration(const std::string& path, const HelperConfiguration& configuration)
{
    boost::property_tree::ptree tree;
    tree.put("permitted_executable", configuration.permittedExecutable);
    tree.put("permitted_uid", configuration.permittedUid);
    tree.put("installer", configuration.installerPath);
    tree.put("install_target", configuration.installTarget);
    tree.put("package_public_keys", configuration.packagePublicKeys);
    std::ofstream out(path, std::ios::trunc);
    if (!out)
        return false;
    try
    {
        boost::property_tree::write_json(out, tree);
    }
    catch (const boost::property_tree::json_parser_error&)
    {
        return false;
    }
    out.close();
    return static_cast<bool>(out);
}

bool ReadHelperConfiguration(const std::string& path, HelperConfiguration& configuration)
{
    try
    {
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(path, tree);
        HelperConfiguration read;
        read.permittedExecutable = tree.get<std::string>("permitted_executable");
        read.permittedUid = tree.get<unsigned>("permitted_uid");
        read.installerPath = tree.get<std::string>("installer");
        read.installTarget = tree.get<std::string>("install_target");
        read.packagePublicKeys = tree.get<std::string>("package_public_keys", "");
        if (read.permittedExecutable.empty() || read.installerPath.empty() ||
            read.installTarget.empty())
            return false;
        configuration = read;
        return true;
    }
    catch (const boost::property_tree::ptree_error&)
    {
        return false;
    }
}

}  // namespace Korvane::Platform
