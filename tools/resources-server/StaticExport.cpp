#include "tools/resources-server/StaticExport.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tools/resources-server/ServerState.h"

namespace Korvane::Tools
{

namespace fs = boost::filesystem;

namespace
{
// Marks a folder as written by an export, so that a later export may replace
// it and nothing else is ever removed.
const char* const kMarker = ".korvane-export";
const char* const kTree = "www";
// The platforms the updater names in its requests; a reply file is written
// for each (object stores serve them without any rewriting), and the nginx
// configuration answers any other platform with the same reply.
const std::vector<std::string> kPlatforms = {"mac", "macARM"};

struct BaseUrl
{
    std::string text;  // without a final "/"
    bool https = false;
    bool loopback = false;
    unsigned port = 0;
};

BaseUrl ParseBaseUrl(const std::string& text)
{
    Poco::URI uri;
    try
    {
        uri = Poco::URI(text);
    }
    catch (const Poco::Exception& error)
    {
        throw std::runtime_error("--base-url \"" + text +
                                 "\" is not an address: " + error.message());
    }
    if ((uri.getScheme() != "http" && uri.getScheme() != "https") || uri.getHost().empty() ||
        !uri.getRawQuery().empty() || !uri.getFragment().empty() || !uri.getUserInfo().empty())
        throw std::runtime_error("--base-url \"" + text +
                                 "\" must be an http:// or https:// address without a query");
    BaseUrl base;
    base.text = text;
    while (!base.text.empty() && base.text.back() == '/')
        base.text.pop_back();
    base.https = uri.getScheme() == "https";
    base.loopback = uri.getHost() == "127.0.0.1" || uri.getHost() == "localhost";
    base.port = uri.getPort();
    return base;
}

// The output folder, emptied of an earlier export; refuses anything else.
void PrepareOutputFolder(const fs::path& folder)
{
    boost::system::error_code error;
    const fs::file_status status = fs::symlink_status(folder, error);
    if (!fs::exists(status))
    {
        fs::create_directories(folder);
        return;
    }
    if (!fs::is_directory(status))
        throw std::runtime_error("output folder \"" + folder.string() + "\" is not a folder");
    if (fs::is_empty(folder))
        return;
    if (!fs::is_regular_file(folder / kMarker))
        throw std::runtime_error("output folder \"" + folder.string() +
                                 "\" holds files that no export wrote; choose an empty folder");
    for (const auto& entry : fs::directory_iterator(folder))
        fs::remove_all(entry.path());
}

void WriteText(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
        throw std::runtime_error("cannot write \"" + file.string() + "\"");
}

std::string Json(const boost::property_tree::ptree& tree)
{
    std::ostringstream body;
    boost::property_tree::write_json(body, tree, false);  // as the server answers
    return body.str();
}

// Hard links where the file system allows, copies otherwise; links in the
// catalog are followed, as the server follows them when it serves a file.
void ExportFiles(const Catalog& catalog, const fs::path& target)
{
    const fs::path files = fs::path(catalog.Folder()) / "files";
    if (!fs::is_directory(files))
        return;
    std::vector<fs::path> sources;
    for (auto it = fs::recursive_directory_iterator(files);
         it != fs::recursive_directory_iterator(); ++it)
    {
        if (fs::is_regular_file(it->path()))
            sources.push_back(it->path());
    }
    std::sort(sources.begin(), sources.end());
    for (const auto& source : sources)
    {
        const fs::path destination = target / fs::relative(source, files);
        fs::create_directories(destination.parent_path());
        boost::system::error_code linkError;
        fs::create_hard_link(fs::canonical(source), destination, linkError);
        if (linkError)
            fs::copy_file(source, destination, fs::copy_option::overwrite_if_exists);
    }
}

// prefix: "" for the main catalog, "/affinity/VALUE" for an affinity one.
void ExportCatalog(const Catalog& catalog, const fs::path& tree, const std::string& prefix,
                   const BaseUrl& base)
{
    const fs::path root = prefix.empty() ? tree : tree / prefix.substr(1);
    ExportFiles(catalog, root / "files");
    const std::string filesUrl = base.text + prefix + "/files";
    for (const auto& [type, key] : catalog.Products())
    {
        const std::string reply = Json(catalog.Reply(type, {key}, filesUrl));
        const fs::path product = root / "api" / "resources" / type / key;
        WriteText(product / "latest", reply);
        for (const auto& platform : kPlatforms)
            WriteText(product / platform / "latest", reply);
    }
}

std::string NginxConfiguration(const ServerState& state, const BaseUrl& base)
{
    std::ostringstream affinities;
    for (const auto& [value, folder] : state.Options().affinityCatalogs)
        affinities << "        \"" << value << "\" /affinity/" << value << ";\n";
    const std::string address = base.loopback ? "127.0.0.1:" : "";
    const std::string listen = base.https ? address + std::to_string(base.port) + " ssl"
                                          : address + std::to_string(base.port);

    std::ostringstream conf;
    conf << "# A static export of a Korvane resources catalog. Start it with\n"
            "#   nginx -p <this folder> -c nginx.conf\n"
            "# (-e error.log as well with nginx 1.19.5 or later).\n"
            "daemon off;\n"
            "worker_processes 1;\n"
            "pid nginx.pid;\n"
            "error_log error.log;\n"
            "events {}\n"
            "http {\n"
            "    access_log access.log;\n"
            "    client_body_temp_path tmp;\n"
            "    proxy_temp_path tmp;\n"
            "    fastcgi_temp_path tmp;\n"
            "    uwsgi_temp_path tmp;\n"
            "    scgi_temp_path tmp;\n"
            "    sendfile on;\n"
            "    server_tokens off;\n"
            "    types {}\n"
            "    default_type application/octet-stream;\n"
            "    root "
         << kTree
         << ";\n"
            "\n"
            "    # Requests carrying one of these Kor-Affinity values are answered\n"
            "    # from that catalog; any other value or none gets the main one.\n"
            "    map $http_kor_affinity $korvane_catalog {\n"
            "        default \"\";\n"
         << affinities.str()
         << "    }\n"
            "\n"
            "    server {\n"
            "        listen "
         << listen << ";\n";
    if (base.https)
        conf << "        ssl_certificate tls/certificate.pem;\n"
                "        ssl_certificate_key tls/private-key.pem;\n";
    conf << "\n"
            "        # One product per request; the platform and the architecture\n"
            "        # query do not change the answer, as with the resources server.\n"
            "        location ~ "
            "\"^/api/resources/(?<type>[^/;]+)/(?<key>[^/;]+)(/[^/]+)?/latest$\" {\n"
            "            default_type application/json;\n"
            "            add_header Cache-Control \"public, max-age=60\" always;\n"
            "            add_header Vary Kor-Affinity always;\n"
            "            try_files $korvane_catalog/api/resources/$type/$key/latest "
            "/api/none.json;\n"
            "        }\n"
            "        # A product that no catalog describes: an empty list.\n"
            "        location = /api/none.json {\n"
            "            internal;\n"
            "            default_type application/json;\n"
            "            add_header Cache-Control \"public, max-age=60\" always;\n"
            "            add_header Vary Kor-Affinity always;\n"
            "        }\n"
            "        location /api/ {\n"
            "            return 404;\n"
            "        }\n"
            "        # Installers are long-lived: a new version comes under a new\n"
            "        # reply, which expires within a minute.\n"
            "        location ~ \"^(/affinity/[^/]+)?/files/\" {\n"
            "            add_header Cache-Control \"public, max-age=86400\";\n"
            "        }\n"
            "        location / {\n"
            "            return 404;\n"
            "        }\n"
            "    }\n"
            "}\n";
    return conf.str();
}
}  // namespace

void ExportStaticTree(const ExportOptions& options)
{
    ServerOptions serverOptions;
    serverOptions.catalog = options.catalog;
    serverOptions.affinityCatalogs = options.affinityCatalogs;
    const ServerState state(serverOptions);  // refuses what the server refuses
    const BaseUrl base = ParseBaseUrl(options.baseUrl);
    if (options.outputFolder.empty())
        throw std::runtime_error("no output folder given");

    const fs::path output = fs::absolute(options.outputFolder);
    PrepareOutputFolder(output);
    WriteText(output / kMarker, "");
    fs::create_directories(output / "tmp");
    const fs::path tree = output / kTree;
    ExportCatalog(state.MainCatalog(), tree, "", base);
    for (const auto& [value, folder] : options.affinityCatalogs)
        ExportCatalog(*state.AffinityCatalog(value), tree, "/affinity/" + value, base);
    WriteText(tree / "api" / "none.json", Json(state.MainCatalog().Reply("", {}, "")));
    WriteText(output / "nginx.conf", NginxConfiguration(state, base));
}

}  // namespace Korvane::Tools
