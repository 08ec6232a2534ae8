/*
 * Sets up a home path in one of five named ways, with root's steps done by the calling process and
 * the other user's through RunAsUser. PlantHome picks the steps by name: the other user makes the
 * folder, root makes one with a loose mode for them to fill, or the home becomes a symbolic link.
 * Plant and the link step report failure as a non-zero code, which PlantHome or RootsHome turns
 * into a message.
 */
#include "PlantedHome.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/OtherUser.h"

namespace Korvane::Test
{

const char* const kPlantedClient = "/tmp/planted/updater";
const unsigned long long kPlantedSerial = 999999;

namespace
{
bool Write(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Closing flushes the buffered text, so a write that fails only at that point still shows in
    // the stream state tested next.
    out.close();
    return static_cast<bool>(out);
}

// As the other user: the files into folder, made first when make is set.
int Plant(const std::string& folder, bool make)
{
    if (make && mkdir(folder.c_str(), 0755) != 0)
        return 10;
    if (!Write(folder + "/InstallHelper.json", PlantedConfigurationText()))
        return 11;
    return Write(folder + "/package-keys.pem", PlantedKeysText()) ? 0 : 12;
}

// A home root made with the mode and group given, for the other user to fill.
std::string RootsHome(const std::string& home, mode_t mode, gid_t group)
{
    // The umask can take bits from mkdir's mode but not from chmod's, so 0757 or 0775 is set
    // exactly, and only once the group is right.
    if (mkdir(home.c_str(), 0700) != 0 || chown(home.c_str(), 0, group) != 0 ||
        chmod(home.c_str(), mode) != 0)
        return "cannot make " + home;
    return RunAsUser(kNobodyUid, [&] { return Plant(home, false); }) == 0
               ? std::string()
               : "the other user could not plant into " + home;
}
}  // namespace

const std::vector<std::string>& PlantedHomeWays()
{
    // PlantHome compares these texts literally, so a renamed or added way must change in both
    // places.
    static const std::vector<std::string> ways = {
        "a home another user made", "a home everybody may write", "a home its group may write",
        "a link to another user's folder", "a link to a folder of root's"};
    return ways;
}

std::string PlantedConfigurationText()
{
    return std::string("{\"permitted_clients\": [{\"executable\": \"") + kPlantedClient +
           "\", \"uid\": \"any\"}], \"installer\": \"/tmp/planted/installer\", "
           "\"install_target\": \"/\", \"max_package_bytes\": \"1\"}\n";
}

std::string PlantedKeysText()
{
    return "Korvane-Key-Serial: " + std::to_string(kPlantedSerial) +
           "\n-----BEGIN PUBLIC KEY-----\n"
           "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
           "-----END PUBLIC KEY-----\n";
}

std::string PlantHome(const std::string& way, const std::string& home, const std::string& theirs,
                      std::string& plantedIn)
{
    plantedIn = home;
    if (way == "a home another user made")
        return RunAsUser(kNobodyUid, [&] { return Plant(home, true); }) == 0
                   ? std::string()
                   : "the other user could not make " + home;
    if (way == "a home everybody may write")
        return RootsHome(home, 0757, 0);
    if (way == "a home its group may write")
        return RootsHome(home, 0775, kNobodyUid);
    const auto link = [&] { return symlink(theirs.c_str(), home.c_str()) == 0 ? 0 : 13; };
    if (way == "a link to another user's folder")
    {
        plantedIn = theirs;
        return RunAsUser(kNobodyUid,
                         [&]
                         {
                             // The files go in before the link is made; if planting fails, its
                             // code is returned and home is never created.
                             const int planted = Plant(theirs, true);
                             return planted != 0 ? planted : link();
                         }) == 0
                   ? std::string()
                   : "the other user could not link " + home;
    }
    if (way == "a link to a folder of root's")
    {
        // No files are planted this way: the caller makes the empty folder and the other user only
        // the link to it.
        plantedIn.clear();
        if (mkdir(theirs.c_str(), 0755) != 0)
            return "cannot make " + theirs;
        return RunAsUser(kNobodyUid, link) == 0 ? std::string()
                                                : "the other user could not link " + home;
    }
    // An unknown name creates nothing, though plantedIn already holds home.
    return "no such way: " + way;
}

}  // namespace Korvane::Test
