// Writes a catalog out as a static tree that any web server or CDN can serve
// with the answers this server gives: one reply file per product (at the
// addresses the updater asks, with and without a platform), the files with
// their sizes and checksums filled in the replies, the affinity catalogs
// below affinity/VALUE/, and an nginx configuration that maps the
// "Kor-Affinity" header and any platform onto that tree. Runs on the caller's
// thread; writes only below the output folder.
#pragma once

#include <map>
#include <string>

namespace Korvane::Tools
{

struct ExportOptions
{
    std::string catalog;
    std::map<std::string, std::string> affinityCatalogs;  // value -> folder
    std::string outputFolder;
    // Where the tree will be served from; the replies' permalinks start with
    // it. The nginx configuration listens on its port.
    std::string baseUrl = "http://127.0.0.1:8080";
};

// Throws std::runtime_error with the server's own message for a catalog the
// server would refuse, and for an unusable base URL or output folder. The
// output folder must be absent, empty or an earlier export, which is
// replaced whole; exporting twice gives identical trees.
void ExportStaticTree(const ExportOptions& options);

}  // namespace Korvane::Tools
