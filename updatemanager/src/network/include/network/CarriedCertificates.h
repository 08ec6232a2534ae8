// The process-wide trusted-certificate list that the TLS set-up writes into
// its CA file: filled once from the carried data and kept until the process
// ends. Tests add their own certificate authority before the set-up runs, so
// that HTTPS tests go through the very same set-up. Any thread (one mutex).
#pragma once

#include <ostream>
#include <string>

namespace Poco::Korvane
{

// Writes every entry followed by "\n": a CA file of PEM certificates. The
// list is filled from the carried data on first use.
void WriteTrustedCertificates(std::ostream& out);

// Appends a PEM certificate authority; only a set-up that runs afterwards
// trusts it.
void AddTrustedCertificate(const std::string& pem);

}  // namespace Poco::Korvane
