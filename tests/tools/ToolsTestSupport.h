// What the maker's tools' suites share: where the programs are, reading a
// package or an image back, a folder as a map of its files, the release
// fixture, and an attacker that takes the tools' temporary files away as
// they appear. Used by one test thread.
#pragma once

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "packages/ReleaseRecord.h"
#include "support/OtherUser.h"
#include "support/TestSupport.h"

namespace Korvane::Test
{

std::string ReleaseProgram();
std::string SignProgram();
std::string ServerProgram();
std::string DevelopmentKey();

// An entry as read back from what a tool wrote (support/Archives.h has the
// entries a test writes; one name for both would be two types of one name).
struct ReadBackEntry
{
    std::string path;
    unsigned type = 0;
    unsigned permissions = 0;
    std::string content;  // a file's bytes or a link's target
    long long uid = -1, gid = -1;
    time_t mtime = 0;
};

// Every entry of an archive (a package or a disk image), in order.
std::vector<ReadBackEntry> ReadArchive(const std::string& file);

// Every file below folder, by relative path: links by their target, folders
// with a final "/".
std::map<std::string, std::string> Tree(const std::string& folder);

// Every file below folder as Tree gives them, but for the catalog's release
// records (<type>/<SKU>.release), which are signed anew at every release.
std::map<std::string, std::string> TreeButRecords(const std::string& folder);

// The release record in file, read as the updater reads it with the
// development key; a record with serial 0 (which none has) when it does not
// read, with the reason as a test failure.
Packages::ReleaseRecord ReadRecordFile(const std::string& file);

// The SHA-256 of a file, by sha256sum.
std::string Sha256Of(const std::string& file);

// A payload (payload_) and a catalog (catalog_) in a fresh folder; Release
// publishes the payload as ACME; Refresh and MakeRecord run the record
// commands on the catalog with the development key.
class KorvaneReleaseTest : public ::testing::Test
{
protected:
    void SetUp() override;

    ProcessResult Release(const std::string& version, std::vector<std::string> extra = {},
                          const std::map<std::string, std::string>& environment = {}) const;
    ProcessResult ReleaseOf(const std::string& sku, const std::string& version) const;
    boost::property_tree::ptree CatalogEntry(const std::string& sku = "ACME") const;
    ProcessResult Refresh(std::vector<std::string> extra = {}) const;
    ProcessResult MakeRecord(const std::string& sku, std::vector<std::string> extra = {}) const;
    Packages::ReleaseRecord CatalogRecord(const std::string& sku = "ACME") const;
    std::string RecordFile(const std::string& sku = "ACME") const;

    TempDir folder_{"kr"};
    std::string payload_;
    std::string catalog_;
};

// As another user who may write the folders (but not the victim): every
// hidden file that appears in them is renamed away at once and a link to
// victim left at its name, so that a tool that later opens or renames the
// name by its path writes the victim or publishes the link.
class TemporarySwapper
{
public:
    TemporarySwapper(const std::vector<std::string>& folders, const std::string& victim);
    ~TemporarySwapper();

    // The number of names swapped; ends the attacker.
    int Stop();

private:
    std::string stopFile_;
    std::unique_ptr<UserProcess> attacker_;
    int swapped_ = -1;
};

}  // namespace Korvane::Test
