/*
 * Keeps a small JSON record for an installer file, holding its size, checksum and extension, at
 * the path that Installer::ConfirmPathOf derives from the file. WriteConfirmFile creates the
 * record, and CheckConfirmFile later accepts the file only while its size equals the recorded one,
 * removing the record otherwise. The checksum is stored but not compared here. InstallerExtension
 * reads the same record to learn the extension, and falls back on the file's name.
 */
#include "ConfirmFile.h"

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>

#include "FileQueries.h"
#include "Installer.h"
#include "basictools/CLog.h"
#include "basictools/FileMD5.h"

namespace Korvane::UpdateManager
{

namespace pt = boost::property_tree;

namespace
{
// The size recorded in a confirmation file; 0 when it cannot be read.
int64_t StoredSize(const std::string& confirmPath)
{
    std::ifstream input(confirmPath);
    if (!input)
    {
        CLog::GetInstance()->Log("update_manager", CLog::Error, "Error reading confirm file ",
                                 confirmPath);
        return 0;
    }
    pt::ptree tree;
    try
    {
        pt::read_json(input, tree);
    }
    catch (const pt::json_parser_error& error)
    {
        CLog::GetInstance()->Log("update_manager", CLog::Error, "Error reading confirm file ",
                                 confirmPath, "(", error.what(), ")");
        return 0;
    }
    // The stream conversion accepts surrounding white space and nothing else.
    return tree.get_optional<int64_t>("size").value_or(0);
}

// A record that is already missing is not an error for remove, so CheckConfirmFile can call this
// whether or not one exists.
void RemoveConfirmation(const std::string& confirmPath)
{
    boost::system::error_code error;
    boost::filesystem::remove(confirmPath, error);
    if (error)
        CLog::GetInstance()->Log("update_manager", CLog::Error, "Failed to remove ", confirmPath,
                                 "(", error.message(), ")");
}
}  // namespace

void WriteConfirmFile(const Installer& installer, const std::string& checksum,
                      const std::string& extension, const std::string& file)
{
    const std::string& target = file.empty() ? installer.GetInstallerFile() : file;
    std::string digest = checksum;
    // A checksum from the caller is recorded as given; the file is read to compute one only when
    // the caller has none.
    if (digest.empty())
        FileMD5(target, digest);
    pt::ptree tree;
    tree.put("size", std::to_string(RegularFileSize(target)));
    tree.put("checksum", digest);
    tree.put("extension", extension.empty() ? FileNameExtension(target) : extension);
    pt::write_json(Installer::ConfirmPathOf(target), tree);
}

bool CheckConfirmFile(const std::string& file, const std::string& confirmPath)
{
    const uint64_t size = RegularFileSize(file);
    const int64_t stored = StoredSize(confirmPath);
    // StoredSize returns 0 for an unreadable record, so without the tests against zero an empty
    // file would match it. Requiring a positive number also keeps a negative one from turning into
    // a huge value in the cast.
    if (size != 0 && stored > 0 && static_cast<uint64_t>(stored) == size)
        return true;
    RemoveConfirmation(confirmPath);
    return false;
}

std::string InstallerExtension(const std::string& file)
{
    const std::string nameExtension = FileNameExtension(file);
    std::ifstream input(Installer::ConfirmPathOf(file));
    if (!input)
        return nameExtension;
    pt::ptree tree;
    try
    {
        pt::read_json(input, tree);
    }
    catch (const pt::ptree_error&)
    {
        return nameExtension;
    }
    // A record without an extension, or with an empty one, counts the same as no record.
    const std::string stored = tree.get<std::string>("extension", "");
    return stored.empty() ? nameExtension : stored;
}

}  // namespace Korvane::UpdateManager
