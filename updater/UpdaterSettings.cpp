/*
 * Defines the updater's fixed settings; the default server comes from the build, and compilation
 * stops if it is undefined.
 */
#include "updater/UpdaterSettings.h"

#ifndef KORVANE_DEFAULT_RESOURCES_SERVER
#error "KORVANE_DEFAULT_RESOURCES_SERVER must be defined by the build"
#endif

namespace Korvane::Updater
{

const char* const kDefaultResourcesServer = KORVANE_DEFAULT_RESOURCES_SERVER;
const char* const kPlatformName = "mac";
const char* const kAffinityParameterName = "Kor-Affinity";

}  // namespace Korvane::Updater
