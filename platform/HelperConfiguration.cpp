#include "platform/HelperConfiguration.h"

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <sstream>

namespace Korvane::Platform
{

namespace
{
const char* const kAnyUser = "any";

boost::property_tree::ptree ClientsTree(const std::vector<PermittedClient>& clients)
{
    boost::property_tree::ptree list;
    for (const auto& client : clients)
    {
        boost::property_tree::ptree entry;
        entry.put("executable", client.executable);
        if (client.anyUser)
            entry.put("uid", kAnyUser);
        else
            entry.put("uid", client.uid);
        list.push_back({"", entry});
    }
    return list;
}

// False when an entry lacks a field or names no executable.
bool ReadClients(const boost::property_tree::ptree& list, std::vector<PermittedClient>& clients)
{
    for (const auto& item : list)
    {
        PermittedClient client;
        client.executable = item.second.get<std::string>("executable");
        client.anyUser = item.second.get<std::string>("uid") == kAnyUser;
        if (!client.anyUser)
            client.uid = item.second.get<unsigned>("uid");
        if (client.executable.empty())
            return false;
        clients.push_back(client);
    }
    return true;
}
}  // namespace

bool HelperConfiguration::Permits(const std::string& executable, unsigned uid) const
{
    if (executable.empty())
        return false;
    return std::any_of(permittedClients.begin(), permittedClients.end(),
                       [&](const PermittedClient& client)
                       {
                           return client.executable == executable &&
                                  (client.anyUser || client.uid == uid);
                       });
}

void HelperConfiguration::Permit(const PermittedClient& client)
{
    // Removing the client first moves a repeated one to the end, so the list runs from oldest to
    // newest approval. With a limit of three, A B C becomes A C B when B is permitted again, and
    // then C B D when D is added.
    permittedClients.erase(std::remove(permittedClients.begin(), permittedClients.end(), client),
                           permittedClients.end());
    permittedClients.push_back(client);
    if (permittedClients.size() > kMaxPermittedClients)
        permittedClients.erase(permittedClients.begin(),
                               permittedClients.end() - kMaxPermittedClients);
}

std::string HelperConfigurationText(const HelperConfiguration& configuration)
{
    boost::property_tree::ptree tree;
    tree.add_child("permitted_clients", ClientsTree(configuration.permittedClients));
    tree.put("installer", configuration.installerPath);
    tree.put("install_target", configuration.installTarget);
    tree.put("package_public_keys", configuration.packagePublicKeys);
    tree.put("max_package_bytes", configuration.maxPackageBytes);
    tree.put("free_space_reserve_bytes", configuration.freeSpaceReserveBytes);
    tree.put("clock_skew_seconds", configuration.clockSkewSeconds);
    std::ostringstream out;
    boost::property_tree::write_json(out, tree);
    return out.str();
}

bool WriteHelperConfiguration(const std::string& path, const HelperConfiguration& configuration)
{
    std::string text;
    try
    {
        text = HelperConfigurationText(configuration);
    }
    catch (const boost::property_tree::json_parser_error&)
    {
        return false;
    }
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a full disk shows up in the result.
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
        if (!ReadClients(tree.get_child("permitted_clients"), read.permittedClients))
            return false;
        read.installerPath = tree.get<std::string>("installer");
        read.installTarget = tree.get<std::string>("install_target");
        read.packagePublicKeys = tree.get<std::string>("package_public_keys", "");
        read.maxPackageBytes =
            tree.get<uint64_t>("max_package_bytes", HelperConfiguration::kDefaultMaxPackageBytes);
        read.freeSpaceReserveBytes = tree.get<uint64_t>(
            "free_space_reserve_bytes", HelperConfiguration::kDefaultFreeSpaceReserveBytes);
        read.clockSkewSeconds =
            tree.get<int64_t>("clock_skew_seconds", HelperConfiguration::kDefaultClockSkewSeconds);
        if (read.permittedClients.empty() || read.installerPath.empty() ||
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
