/*
 * Generates a scanner definition as JSON text, together with the small version files its rules
 * refer to. WriteScannerDefinition first has the version files written, which also creates the
 * folders, then joins one shared template and one short entry per product into a single document.
 * The entries carry only what differs between products, among it the file name that ties each one
 * to a version file.
 */
#include "ScannerDefinition.h"

#include <boost/filesystem.hpp>
#include <fstream>
#include <stdexcept>

namespace Korvane::Bench
{

namespace
{
// Versions are spread over a few files so that the file system cache, not the
// number of files, stays the same between sizes.
constexpr int kVersionFiles = 100;

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void WriteVersionFiles(const std::string& folder)
{
    // Creates the missing parents too, so the definition's own folder exists before WriteText
    // opens a file in it.
    boost::filesystem::create_directories(folder);
    // The major number cycles from 1 to 7: file v8 holds 1 + 8 % 7 = 2, hence version 2.8.3.
    for (int i = 0; i < kVersionFiles; ++i)
        WriteText(
            folder + "/v" + std::to_string(i) + ".json",
            "{\"version\": \"" + std::to_string(1 + i % 7) + "." + std::to_string(i) + ".3\"}\n");
}

std::string Template(const std::string& versions)
{
    return "{\"app\": {\"type\": \"soft\", \"get_resources\": true,"
           " \"properties\": {\"file\": \"none\", \"channel\": \"release\"},"
           " \"uninstaller\": {\"mac\": \"" +
           versions + "/<name>/uninstall;" + versions +
           "/<sku>/remove\"},"
           " \"prefs_path\": \"~/Library/Preferences/<sku>.plist\","
           " \"rules_mac\": [{\"json\": \"" +
           versions + "/<file>.json\"}]}}";
}

std::string Entry(int index)
{
    // Index 108 shares v8 with index 8, while 109 gets the name missing109, which is never
    // written. The 100 here must not exceed kVersionFiles, or more products would point at absent
    // files.
    const std::string file =
        index % 10 == 9 ? "missing" + std::to_string(index) : "v" + std::to_string(index % 100);
    return "{\"macro\": \"app\", \"sku\": \"SKU" + std::to_string(index) +
           "\", \"name\": \"Product " + std::to_string(index) +
           "\", \"properties\": {\"file\": \"" + file + "\"}}";
}
}  // namespace

std::string WriteScannerDefinition(const std::string& folder, int products)
{
    const std::string versions = folder + "/versions";
    WriteVersionFiles(versions);
    std::string text = "{\"version\": \"1.0\", \"self\": {\"sku\": \"UPDATER\"}, \"macros\": " +
                       Template(versions) + ", \"scanner\": [\n";
    for (int i = 0; i < products; ++i)
        text += (i == 0 ? "" : ",\n") + Entry(i);
    text += "\n]}\n";
    const std::string path = folder + "/definition.json";
    WriteText(path, text);
    return path;
}

}  // namespace Korvane::Bench
