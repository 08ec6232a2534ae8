// Entry names that no receipt could list or no system could hold, one for
// each part of the rule in packages/PackageManifest.h, and a long name that
// keeps to it: every tool that meets entry names runs the same table, so a
// check dropped from any of them fails there. Header-only.
#pragma once

#include <string>
#include <vector>

namespace Korvane::Test
{

struct RefusedEntryName
{
    const char* label;
    std::string name;   // below the payload's root
    std::string shown;  // as the refusal shows it
    std::string fault;  // the refusal's reason
    // Linux itself refuses a component over NAME_MAX, so no payload folder
    // can hold one; only a package can name it.
    bool onDisk = true;
};

// A path of 5,000 bytes whose components each fit.
inline std::string FiveThousandBytePath()
{
    std::string path = "opt";
    for (char letter = 'a'; path.size() + 250 <= 5000; ++letter)
        path += "/" + std::string(249, letter);
    return path + "/" + std::string(5000 - path.size() - 1, 'z');
}

inline const std::vector<RefusedEntryName>& RefusedEntryNames()
{
    static const std::vector<RefusedEntryName> names = {
        {"not UTF-8", "opt/product/caf\xe9.txt", "opt/product/caf\\xe9.txt",
         "its name is not UTF-8"},
        {"a control character", "opt/product/line\nbreak.txt", "opt/product/line\\x0abreak.txt",
         "its name holds a control character"},
        {"a 300-byte component", "opt/product/" + std::string(300, 'c'),
         "opt/product/" + std::string(68, 'c') + "..." + std::string(40, 'c'),
         "its name has a component longer than 255 bytes", false},
        {"a 5,000-byte path", FiveThousandBytePath(),
         "opt/" + std::string(76, 'a') + "..." + std::string(40, 'z'),
         "its name is longer than 4095 bytes"},
    };
    return names;
}

// Long, not ASCII, and within every bound: a 255-byte folder holding a
// 255-byte file.
inline std::string LongLegalEntryName()
{
    return "opt/product/" + std::string(255, 'L') + "/\xe6\x97\xa5\xe6\x9c\xac-" +
           std::string(248, 'n');
}

}  // namespace Korvane::Test
