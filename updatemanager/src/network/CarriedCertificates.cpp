/*
 * Keeps one process-wide list of PEM certificates, filled from the carried data on first use,
 * which callers can extend or write to a stream under one lock.
 */
#include "network/CarriedCertificates.h"

#include <mutex>
#include <vector>

#include "network/CarriedCertificateData.h"

namespace Poco::Korvane
{

namespace
{
std::mutex listLock;
std::vector<std::string> trustedList;

void FillOnce()
{
    if (trustedList.empty())
        trustedList = CarriedCertificateData();
}
}  // namespace

void WriteTrustedCertificates(std::ostream& out)
{
    std::lock_guard<std::mutex> guard(listLock);
    FillOnce();
    for (const auto& certificate : trustedList)
        out << certificate << "\n";
}

void AddTrustedCertificate(const std::string& pem)
{
    std::lock_guard<std::mutex> guard(listLock);
    // Adding to a still empty list would keep FillOnce from ever loading the carried ones.
    FillOnce();
    trustedList.push_back(pem);
}

}  // namespace Poco::Korvane
