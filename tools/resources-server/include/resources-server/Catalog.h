// One catalog folder of the resources server, read when the server starts:
//
//   <catalog>/<type>/<KEY>.json   the description of product KEY of that type
//                                 (e.g. soft/ABC.json): one JSON object, the
//                                 element that the reply's "resources" list
//                                 carries for the product
//   <catalog>/files/...           the files that the server serves
//
// A "permalink" (of the product, of one of its "components" or of one of its
// "deltas") that does not start with http:// or https:// names a file below
// files/; the reply turns it into the URL under which the server serves that
// file and fills "size" and "checksum" (MD5) when the description leaves them
// out. Absolute permalinks are passed on unchanged. A product's release record, <type>/<KEY>.release
// beside its description, is served at its image's address and ".release"
// (files/X.dmg.release for the permalink X.dmg), where the updater looks for
// it; it is read at every request, since a refresh signs it again while the
// server runs. Descriptions are immutable once loaded; file digests are
// cached by size and modification time. Any thread.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Korvane::Tools
{

class Catalog
{
public:
    // Throws std::runtime_error naming the folder or file when the catalog is
    // not usable: no such folder, unreadable or malformed descriptions, a
    // description without "permalink", a relative permalink without its file.
    explicit Catalog(const std::string& folder);

    // The reply for keys of type: {"resources": [...]} with one element per
    // known key, in the order asked. filesUrl is where files/ is served.
    boost::property_tree::ptree Reply(const std::string& type, const std::vector<std::string>& keys,
                                      const std::string& filesUrl) const;

    // Every (type, key) that the catalog describes, in order.
    std::vector<std::pair<std::string, std::string>> Products() const;

    // The file for a name below files/; empty when the name leaves the folder
    // or names no regular file.
    std::string FilePath(const std::string& name) const;

    // The release record for a name below files/: when the name is the
    // relative permalink of exactly one product and ".release", that
    // product's <type>/<KEY>.release (which may not exist); empty otherwise.
    std::string RecordPath(const std::string& name) const;

    const std::string& Folder() const { return folder_; }

    // The description as the catalog holds it, before the reply completes
    // it; nullptr for a product the catalog does not describe.
    const boost::property_tree::ptree* Description(const std::string& type,
                                                   const std::string& key) const;

    // The lower-case hexadecimal MD5 of a file, cached.
    std::string Digest(const std::string& path) const;

private:
    void LoadType(const std::string& typeFolder);
    void CheckPermalink(const std::string& description, const boost::property_tree::ptree& node);
    void CompleteEntry(boost::property_tree::ptree& node, const std::string& filesUrl) const;

    struct CachedDigest
    {
        uintmax_t size = 0;
        std::time_t modified = 0;
        std::string md5;
    };

    std::string folder_;
    std::map<std::pair<std::string, std::string>, boost::property_tree::ptree> descriptions_;
    // Relative permalink -> the records of the products that name it.
    std::map<std::string, std::vector<std::string>> records_;
    mutable std::mutex digestLock_;
    mutable std::map<std::string, CachedDigest> digests_;
};

bool IsAbsoluteUrl(const std::string& text);

// The description's member that lists its deltas (description/DescribedDeltas.h).
extern const char* const kDeltasMember;  // "deltas"

}  // namespace Korvane::Tools
