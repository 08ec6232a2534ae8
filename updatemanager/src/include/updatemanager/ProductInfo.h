// The update manager's entry for one product: the local record, what the
// resources server says about the product, the installer record and the
// product's download worker. Owned by value in the update manager's product
// map and used on its thread. A copy shares the source entry's downloader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "description/ProductComponent.h"
#include "model/ProductRecord.h"
#include "updatemanager/install/Installer.h"

namespace Korvane::UpdateManager
{

using Description::ProductComponent;

class BackgroundDownloader;

// A downloader of its own for every newly created entry.
std::shared_ptr<BackgroundDownloader> NewBackgroundDownloader();

struct ProductInfo
{
    ProductRecord record;
    std::string latestVersion;
    std::string permalink;
    std::string productPageUrl;
    std::string releaseNotesUrl;
    std::string platformMinVersion;
    std::string platformMaxVersion;
    std::string platformDisplayVersion;
    bool is64Bit = false;
    std::string productResourcesUrl;
    std::string faqUrl;
    uint64_t size = 0;
    std::string checksum;
    std::string buyUrl;
    std::string serverSku;
    int32_t majorVersion = 0;
    std::vector<ProductComponent> components;
    Installer installer;
    std::shared_ptr<BackgroundDownloader> downloader = NewBackgroundDownloader();
    // Why the last request for the product's description, or the last launch
    // of its download, failed: one line for the user, naming the server or the
    // folder; empty once a description has been read and a download started.
    std::string failure;
};

}  // namespace Korvane::UpdateManager
