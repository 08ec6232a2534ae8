// Writes a catalog out as a static tree that any web server or CDN can serve
// with the answers this server gives: one reply file per product (at the
// addresses the updater asks, with and without a platform), the files with
// their sizes and checksums filled in the replies, the affinity catalogs
// below affinity/VALUE/, and an nginx configuration that maps the
// "Kor-Affinity" header and any platform onto that tree. Every reply is read
// back as the updater reads it before anything is written. The export
// records what it wrote in the output folder and, on a later export, replaces
// or removes only that: certificates, logs, pid files and anything else of
// the maker's stay. Runs on the caller's thread; writes only below the
// output folder, each file under a temporary name renamed into place.
#pragma once

#include <map>
#include <ostream>
#include <string>

namespace Korvane::Tools
{

struct ExportOptions
{
    std::string catalog;
    std::map<std::string, std::string> affinityCatalogs;  // value -> folder
    std::string outputFolder;
    // Where the tree will be served from; the replies' permalinks start with
    // it. Required.
    std::string baseUrl;
    // nginx's listen parameters, "[HOST:]PORT" with an optional " ssl"; empty:
    // the base URL's port (on 127.0.0.1 for a loopback base URL), with TLS
    // for an https base URL.
    std::string listen;
    // The trusted key set that the shipped updater carries, or empty: every
    // disk image a catalog names must have its package and signature beside
    // it, signed by one of those keys.
    std::string trustedKeys;
};

// The name of the record of written files in the output folder.
extern const char* const kExportRecord;

// Throws std::runtime_error naming the catalog, the product and the field for
// a catalog that the server or the updater would refuse, and for an unusable
// base URL, listen address or output folder; nothing is written then. A file
// that the export would write but that an earlier export did not write is
// refused rather than replaced. Exporting twice gives identical trees.
// Progress lines go to progress; a line of the record of the last export
// that names no file of the kinds the export writes, or that cannot be
// reached without following a link, is left alone and named in one line to
// notices.
void ExportStaticTree(const ExportOptions& options, std::ostream& progress, std::ostream& notices);

}  // namespace Korvane::Tools
