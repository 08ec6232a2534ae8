/*
 * Loads the product descriptions of a catalog folder into memory and answers requests from them.
 * The constructor walks the type folders, and each JSON file is parsed and its permalinks checked
 * before it is stored, so one bad file stops the whole catalog from being built. Replies work on
 * copies of the stored descriptions, in which file names become addresses and missing sizes and
 * checksums are filled in. Names from outside are turned into paths below files/ in one place,
 * FilePath. After loading only the digest cache changes, under its own lock.
 */
#include "resources-server/Catalog.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <sstream>
#include <stdexcept>

#include "basictools/FileMD5.h"
#include "basictools/FileReplacement.h"
#include "packages/ReleaseRecord.h"

namespace Korvane::Tools
{

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

// Shared by loading and Reply, so that the list whose permalinks are checked is also the list that
// is completed.
const char* const kDeltasMember = "deltas";

bool IsAbsoluteUrl(const std::string& text)
{
    return boost::istarts_with(text, "http://") || boost::istarts_with(text, "https://");
}

Catalog::Catalog(const std::string& folder) : folder_(folder)
{
    boost::system::error_code error;
    if (!fs::is_directory(folder, error))
        throw std::runtime_error("catalog folder \"" + folder + "\" does not exist");
    for (const auto& entry : fs::directory_iterator(folder))
    {
        // "files" holds what is served, not descriptions, so it is not a product type. Plain files
        // beside the type folders are passed over.
        if (fs::is_directory(entry.path()) && entry.path().filename() != "files")
            LoadType(entry.path().string());
    }
}

// The folder's name is the type and the file's name without ".json" is the key: soft/ABC.json is
// stored under {"soft", "ABC"}.
void Catalog::LoadType(const std::string& typeFolder)
{
    const std::string type = fs::path(typeFolder).filename().string();
    for (const auto& entry : fs::directory_iterator(typeFolder))
    {
        if (entry.path().extension() != ".json")
            continue;
        const std::string file = entry.path().string();
        // Through a link, but never from a FIFO, which whoever writes the
        // catalog could leave to hold the server or the export forever.
        const Descriptor opened(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat status
        {
        };
        std::string text;
        // The type is checked on the open descriptor, so it holds for the very file that is read.
        // O_NONBLOCK lets the open of a FIFO return at once, and S_ISREG then refuses it before
        // any read.
        if (!opened.Valid() || fstat(opened.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
            !ReadWhole(opened.Get(), text))
            throw std::runtime_error("product description " + file + " is not a file to read");
        ptree description;
        try
        {
            std::istringstream in(text);
            boost::property_tree::read_json(in, description);
        }
        catch (const boost::property_tree::json_parser_error& error)
        {
            throw std::runtime_error("product description " + file +
                                     " is not JSON: " + error.message() + " (line " +
                                     std::to_string(error.line()) + ")");
        }
        // A bare string or number ends up in data(), and {} has no children; both are refused. A
        // filled array passes here but fails the next check, as its items have no names.
        if (!description.data().empty() || description.empty())
            throw std::runtime_error("product description " + file + " is not a JSON object");
        CheckPermalink(file, description);
        for (const char* list : {"components", kDeltasMember})
        {
            if (const auto items = description.get_child_optional(list))
                for (const auto& item : *items)
                    CheckPermalink(file, item.second);
        }
        const std::string key = entry.path().stem().string();
        const std::string permalink = description.get<std::string>("permalink");
        // Remembers which record belongs to an image, for RecordPath. The path is composed, not
        // looked up, so the record need not exist. An image at an absolute address is not served
        // from files/ and gets none.
        if (!IsAbsoluteUrl(permalink))
            records_[permalink].push_back(
                (fs::path(typeFolder) / (key + Packages::kReleaseRecordSuffix)).string());
        descriptions_[{type, key}] = description;
    }
}

void Catalog::CheckPermalink(const std::string& description, const ptree& node)
{
    const auto permalink = node.get_optional<std::string>("permalink");
    if (!permalink || permalink->empty())
        throw std::runtime_error("product description " + description + " has no \"permalink\"");
    if (!IsAbsoluteUrl(*permalink) && FilePath(*permalink).empty())
        throw std::runtime_error("product description " + description + ": permalink \"" +
                                 *permalink + "\" names no file in " + folder_ + "/files");
}

// Answers in the order of keys and leaves out unknown ones without an error, so the list may be
// shorter than keys.
ptree Catalog::Reply(const std::string& type, const std::vector<std::string>& keys,
                     const std::string& filesUrl) const
{
    ptree list;
    for (const auto& key : keys)
    {
        auto found = descriptions_.find({type, key});
        if (found == descriptions_.end())
            continue;
        // A copy, because the completed addresses depend on filesUrl, which may differ from call
        // to call.
        ptree element = found->second;
        CompleteEntry(element, filesUrl);
        // A delta is served as a file of its own, at an address as the
        // image's.
        for (const char* list : {"components", kDeltasMember})
        {
            if (auto items = element.get_child_optional(list))
                for (auto& item : *items)
                    CompleteEntry(item.second, filesUrl);
        }
        // An empty name is how a property tree marks an array element.
        list.push_back({"", element});
    }
    ptree reply;
    reply.add_child("resources", list);
    return reply;
}

std::vector<std::pair<std::string, std::string>> Catalog::Products() const
{
    std::vector<std::pair<std::string, std::string>> products;
    for (const auto& [product, description] : descriptions_)
        products.push_back(product);
    return products;
}

// The pointer leads into the catalog's own map and is valid only as long as the catalog; null for
// an unknown product.
const ptree* Catalog::Description(const std::string& type, const std::string& key) const
{
    auto found = descriptions_.find({type, key});
    return found == descriptions_.end() ? nullptr : &found->second;
}

void Catalog::CompleteEntry(ptree& node, const std::string& filesUrl) const
{
    const std::string permalink = node.get<std::string>("permalink", "");
    if (permalink.empty() || IsAbsoluteUrl(permalink))
        return;
    // Resolved from the bare name before "permalink" is overwritten with the address.
    const std::string path = FilePath(permalink);
    std::string encoded;
    // "?" and "#" are escaped too, or the rest of the name would be read as a query or fragment:
    // "a b#1.dmg" becomes "a%20b%231.dmg".
    Poco::URI::encode(permalink, "?#", encoded);
    node.put("permalink", filesUrl + "/" + encoded);
    if (path.empty())
        return;
    // Values written in the description win; a checksum given there also saves hashing the file.
    if (!node.get_child_optional("size"))
        node.put("size", fs::file_size(path));
    if (!node.get_child_optional("checksum"))
        node.put("checksum", Digest(path));
}

std::string Catalog::FilePath(const std::string& name) const
{
    const fs::path relative(name);
    if (name.empty() || relative.is_absolute())
        return {};
    for (const auto& segment : relative)
    {
        // Keeps names below files/: "../soft/ABC.json" gives an empty path, just as a missing file
        // does.
        if (segment == ".." || segment == "." || segment == "/")
            return {};
    }
    const fs::path file = fs::path(folder_) / "files" / relative;
    boost::system::error_code error;
    return fs::is_regular_file(file, error) ? file.string() : std::string();
}

std::string Catalog::RecordPath(const std::string& name) const
{
    const std::string suffix = Packages::kReleaseRecordSuffix;
    if (!boost::ends_with(name, suffix))
        return {};
    // ends_with has made sure that the subtraction cannot wrap. "ABC.dmg" plus the suffix looks up
    // "ABC.dmg".
    const auto found = records_.find(name.substr(0, name.size() - suffix.size()));
    // Two products of one image: neither record is the image's.
    if (found == records_.end() || found->second.size() != 1)
        return {};
    return found->second.front();
}

std::string Catalog::Digest(const std::string& path) const
{
    boost::system::error_code error;
    // Size and time are taken before hashing, so a file written meanwhile no longer matches them
    // and is hashed again at the next call.
    const uintmax_t size = fs::file_size(path, error);
    const std::time_t modified = fs::last_write_time(path, error);
    // Held while hashing as well: a second request for the same file waits and then finds the
    // result.
    std::lock_guard<std::mutex> guard(digestLock_);
    auto& cached = digests_[path];
    // A new entry has an empty md5 and is filled here; one left empty is tried again next time.
    if (cached.md5.empty() || cached.size != size || cached.modified != modified)
    {
        cached = CachedDigest{size, modified, {}};
        Korvane::FileMD5(path, cached.md5);
    }
    return cached.md5;
}

}  // namespace Korvane::Tools
