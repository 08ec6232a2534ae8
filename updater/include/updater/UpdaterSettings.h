// The updater's built-in settings: the resources server used when the command
// line names none, the platform text of its requests and the name of the
// request parameter that carries the affinity. Constants; any thread.
#pragma once

namespace Korvane::Updater
{

// Chosen at build time (KORVANE_DEFAULT_RESOURCES_SERVER); always https.
extern const char* const kDefaultResourcesServer;

extern const char* const kPlatformName;

// Sent as a request header that the resources server reads to choose its
// catalog. It travels in clear with every request, so it is kept in clear.
extern const char* const kAffinityParameterName;

}  // namespace Korvane::Updater
