// The version of an application bundle, read from its property list and
// normalised to three or four decimal numbers ("01.002.3" gives "1.2.3").
// Shared by the file version finder and the helper link. Pure functions of
// their input; any thread.
#pragma once

#include <rapidxml/rapidxml.hpp>
#include <string>

namespace Korvane::UpdateManager
{

// From the top "dict" element of a property list: "CFBundleVersion", else
// "CFBundleShortVersionString", normalised; empty when neither gives at least
// three numbers.
std::string ReadBundleVersion(const rapidxml::xml_node<char>& topDictionary);

// Reads the property list file at plistPath and takes ReadBundleVersion of its
// top "dict". False (version untouched) when the file is missing, unreadable,
// malformed or has no top "dict"; otherwise true, with version possibly empty.
bool ReadPropertyListVersion(const std::string& plistPath, std::string& version);

}  // namespace Korvane::UpdateManager
