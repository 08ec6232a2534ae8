// What another user leaves where a blessing's home would be, when they may
// write the folder above it (a /usr/local/libexec that others may write):
// a configuration that permits a program of theirs for every user with a
// package limit that refuses every package, and a key set of a high serial
// with a key of theirs. Each way is planted by the other user in a child of
// the test; the blessing and take-over tests run them all. Test thread only.
#pragma once

#include <string>
#include <vector>

namespace Korvane::Test
{

extern const char* const kPlantedClient;         // "/tmp/planted/updater"
extern const unsigned long long kPlantedSerial;  // a serial above any build's

// The ways, by name: "a home another user made", "a home everybody may
// write" (but not its group), "a home its group may write", "a link to another user's folder",
// "a link to a folder of root's" (an empty one, root's, where root would then
// write or read what the link chose).
const std::vector<std::string>& PlantedHomeWays();

// Makes home as that way says, the other user planting the files; theirs
// is the folder a link points to. plantedIn is where the planted files
// lie (empty for the link to root's folder). Empty on success, else what
// failed.
std::string PlantHome(const std::string& way, const std::string& home, const std::string& theirs,
                      std::string& plantedIn);

// The planted configuration and keys, to tell them apart from root's.
std::string PlantedConfigurationText();
std::string PlantedKeysText();

}  // namespace Korvane::Test
