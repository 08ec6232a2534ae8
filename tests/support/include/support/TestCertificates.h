// Test certificate authorities made at test time with the openssl command: a
// CA and a server certificate signed by it for DNS:localhost and
// IP:127.0.0.1, all PEM files in a folder that the caller owns.
#pragma once

#include <string>

namespace Korvane::Test
{

struct TestCertificates
{
    std::string caCertificate;  // PEM file of the CA
    std::string serverCertificate;
    std::string serverKey;
};

// Writes the files into folder with names starting with name; throws
// std::runtime_error with openssl's output when a step fails.
TestCertificates MakeTestCertificates(const std::string& folder, const std::string& name);

}  // namespace Korvane::Test
