// XML files read into a rapidxml document. The document points into the
// caller's buffer, which must outlive it. A malformed file throws CException.
#pragma once

#include <rapidxml/rapidxml.hpp>
#include <string>
#include <vector>

namespace xml_tools
{

// False for a missing, unreadable or empty file. fullParse keeps declarations,
// comments and data nodes (rapidxml's full configuration); the system always
// passes false. Closing tags must match in both configurations.
bool ParseFile(const std::string& path, rapidxml::xml_document<>& document,
               std::vector<char>& buffer, bool fullParse);

// ParseFile, then the first top-level element named "rootnode".
rapidxml::xml_node<>* FindRootNode(const std::string& path, rapidxml::xml_document<>& document,
                                   std::vector<char>& buffer, bool fullParse);

}  // namespace xml_tools
