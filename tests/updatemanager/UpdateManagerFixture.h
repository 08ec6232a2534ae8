// A fixture for the update manager's tests: a catalog folder served by the
// local resources server in this process, a download folder of the test's
// own, a captured log, and a listener that records every event together with
// the product's state at the moment the event arrived.
#pragma once

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <thread>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "basictools/CLog.h"
#include "model/IEventListener.h"
#include "resources-server/ResourcesServer.h"
#include "support/TestSupport.h"
#include "updatemanager/UpdateManager.h"

namespace Korvane::Test
{

using UpdateManager::ProductChangedEvent;
using UpdateManager::ProductIdentity;
using UpdateManager::ProductRecord;
using UpdateManager::ProductState;

// Every event of one manager, in arrival order, as "changed KEY <state>",
// "list", "progress KEY complete|interrupted|running" or
// "finished KEY success|failure install|uninstall".
class EventRecorder : public IEventListener<UpdateManager::ProductListChangedEvent>,
                      public IEventListener<UpdateManager::ProductChangedEvent>,
                      public IEventListener<UpdateManager::DownloadProgressEvent>,
                      public IEventListener<UpdateManager::InstallFinishedEvent>
{
public:
    explicit EventRecorder(UpdateManager::UpdateManager& manager) : manager_(manager)
    {
        manager.EventSource<UpdateManager::ProductListChangedEvent>::AddListener(this);
        manager.EventSource<UpdateManager::ProductChangedEvent>::AddListener(this);
        manager.EventSource<UpdateManager::DownloadProgressEvent>::AddListener(this);
        manager.EventSource<UpdateManager::InstallFinishedEvent>::AddListener(this);
    }

    void OnEvent(const UpdateManager::ProductListChangedEvent&) override
    {
        events.push_back("list");
    }

    void OnEvent(const UpdateManager::ProductChangedEvent& event) override
    {
        const ProductState state =
            manager_.GetProductInfo({event.key, event.type}).installer.GetState();
        events.push_back("changed " + event.key + " " + UpdateManager::ProductStateName(state));
    }

    void OnEvent(const UpdateManager::DownloadProgressEvent& event) override
    {
        const char* kind =
            event.complete ? "complete" : (event.interrupted ? "interrupted" : "running");
        events.push_back("progress " + event.key + " " + kind);
        progress.push_back(event);
    }

    void OnEvent(const UpdateManager::InstallFinishedEvent& event) override
    {
        events.push_back("finished " + event.key + (event.success ? " success" : " failure") +
                         (event.uninstall ? " uninstall" : " install"));
    }

    size_t Count(const std::string& event) const
    {
        size_t count = 0;
        for (const std::string& recorded : events)
            count += recorded == event ? 1 : 0;
        return count;
    }

    std::vector<std::string> events;
    std::vector<UpdateManager::DownloadProgressEvent> progress;

private:
    UpdateManager::UpdateManager& manager_;
};

// Every level of the update manager's categories written into a file for the
// life of the object; the logger is destroyed afterwards so that it goes back
// to its silent built-in configuration.
class LogCapture
{
public:
    LogCapture()
    {
        WriteFile(dir_ / "log.conf", "OutputFile " + (dir_ / "out.log") +
                                         "\nExtendedFilename 0\nupdate_manager debug\n"
                                         "web debug\ninstall debug\ndownload debug\n");
        CLog::GetInstance()->Configure(dir_ / "log.conf", "", false, false);
    }
    ~LogCapture() { CLog::DestroyInstance(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const { return ReadFile(dir_ / "out.log"); }
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    size_t CountOf(const std::string& text) const
    {
        const std::string all = Text();
        size_t count = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++count;
        return count;
    }

private:
    TempDir dir_{"klog"};
};

class UpdateManagerFixture : public ::testing::Test
{
protected:
    std::string Catalog() const { return root_ / "catalog"; }
    std::string Downloads() const { return root_ / "downloads"; }
    std::string DownloadPath(const std::string& name) const { return Downloads() + "/" + name; }

    // A product description as the server hands it out; a relative permalink
    // names a file of the catalog, whose size and checksum the server fills in.
    void Describe(const std::string& type, const std::string& key, const std::string& json,
                  const std::string& catalog = "")
    {
        const std::string folder = (catalog.empty() ? Catalog() : catalog) + "/" + type;
        boost::filesystem::create_directories(folder);
        WriteFile(folder + "/" + key + ".json", json);
    }

    static std::string Description(const std::string& sku, const std::string& version,
                                   const std::string& permalink, const std::string& extra = "")
    {
        return "{\"product_sku\": \"" + sku + "\", \"version\": \"" + version +
               "\", \"permalink\": \"" + permalink +
               "\", \"resources_site_link\": \"https://example.invalid/" + sku + "\"" + extra + "}";
    }

    void Serve(const std::string& name, const std::string& content, const std::string& catalog = "")
    {
        const std::string path = (catalog.empty() ? Catalog() : catalog) + "/files/" + name;
        boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
        WriteFile(path, content);
    }

    static void WriteWithFolders(const std::string& path, const std::string& content)
    {
        boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
        WriteFile(path, content);
    }

    void StartServer(const std::map<std::string, std::string>& affinityCatalogs = {})
    {
        boost::filesystem::create_directories(Catalog() + "/files");
        Tools::ServerOptions options;
        options.catalog = Catalog();
        options.affinityCatalogs = affinityCatalogs;
        server_ = std::make_unique<Tools::ResourcesServer>(options);
        server_->Start();
    }

    std::unique_ptr<UpdateManager::UpdateManager> MakeManager(int32_t queueMode = 0,
                                                              const std::string& server = "")
    {
        auto manager = std::make_unique<UpdateManager::UpdateManager>(
            "", server.empty() ? server_->BaseUrl() : server, "mac", queueMode);
        manager->SetDownloadFolder(Downloads());
        manager->SetSharedInfoFolder(root_ / "shared");
        return manager;
    }

    static ProductRecord Record(const std::string& key, const std::string& type = "soft")
    {
        return ProductRecord(ProductIdentity(key, type), key, "0.0");
    }

    // The resources requests that reached the server, in order.
    std::vector<std::string> ApiRequests() const
    {
        std::vector<std::string> uris;
        for (const auto& request : server_->Requests())
        {
            if (request.uri.rfind("/api/", 0) == 0)
                uris.push_back(request.uri);
        }
        return uris;
    }

    // Runs update passes until done() holds; false when it never does. The
    // deadline only keeps a broken test from hanging.
    static bool PumpUntil(UpdateManager::UpdateManager& manager, const std::function<bool()>& done,
                          bool processInstalls = false)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline)
        {
            manager.Update();
            if (processInstalls)
                manager.ProcessCompletedInstalls();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static ProductState StateOf(UpdateManager::UpdateManager& manager, const std::string& key)
    {
        return manager.GetProductInfo({key, "soft"}).installer.GetState();
    }

    // The requests for one served file, in order.
    std::vector<Tools::RecordedRequest> FileRequests(const std::string& name) const
    {
        std::vector<Tools::RecordedRequest> found;
        for (const auto& request : server_->Requests())
        {
            if (request.uri == "/files/" + name)
                found.push_back(request);
        }
        return found;
    }

    TempDir root_{"kum"};
    std::unique_ptr<Tools::ResourcesServer> server_;
};

}  // namespace Korvane::Test
