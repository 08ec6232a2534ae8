// The certificate authorities that the program carries, in PEM text form,
// compiled in from the system's CA bundle when the project is configured.
// Immutable; any thread.
#pragma once

#include <string>
#include <vector>

namespace Poco::Korvane
{

const std::vector<std::string>& CarriedCertificateData();

}  // namespace Poco::Korvane
