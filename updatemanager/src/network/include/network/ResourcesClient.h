// The transport of the resources server's JSON replies: one GET through a
// caller's HttpTransfer, the whole body read into memory and parsed into a
// property tree. No retries: a failure is reported once and the caller reads
// the transfer's state to tell a connection failure from the rest.
// Runs on the caller's thread and blocks it until the body is read.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <map>
#include <string>

#include "network/HttpTransfer.h"

namespace Korvane::UpdateManager
{

// True when the reply was accepted, read completely and parsed into tree.
bool GetJson(HttpTransfer& transfer, const std::string& url, boost::property_tree::ptree& tree,
             const std::map<std::string, std::string>& headers);
// The same; on false, failure says why in words for the user.
bool GetJson(HttpTransfer& transfer, const std::string& url, boost::property_tree::ptree& tree,
             const std::map<std::string, std::string>& headers, std::string& failure);

}  // namespace Korvane::UpdateManager
