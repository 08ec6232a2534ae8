/*
 * Keeps the source and server names for message clients; the source name can be replaced after
 * construction.
 */
#include "ipc/IMessageClient.h"

namespace Korvane::IPC
{

IMessageClient::IMessageClient(std::string sourceName, std::string serverName)
    : sourceName(std::move(sourceName)), serverName(std::move(serverName))
{
}

IMessageClient::~IMessageClient() = default;

void IMessageClient::SetSourceName(const std::string& name)
{
    sourceName = name;
}

}  // namespace Korvane::IPC
