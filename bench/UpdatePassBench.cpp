// One pass of the update manager's state machine over many registered
// products, each described by a real resources server on loopback and waiting
// for its update: the work the updater's timer repeats every 50 ms.
#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <memory>
#include <string>

#include "model/ProductRecord.h"
#include "resources-server/ResourcesServer.h"
#include "updatemanager/UpdateManager.h"

namespace
{
namespace fs = boost::filesystem;
using Korvane::Tools::ResourcesServer;
using Korvane::Tools::ServerOptions;
using Korvane::UpdateManager::ProductRecord;
using Korvane::UpdateManager::ProductState;
using Korvane::UpdateManager::UpdateManager;

std::string Key(int index)
{
    return "SKU" + std::to_string(index);
}

void WriteDescription(const fs::path& catalog, int index)
{
    std::ofstream(catalog / "soft" / (Key(index) + ".json"))
        << R"({"product_sku": ")" << Key(index) << R"(", "name": "Product )" << index
        << R"(", "version": "2.)" << index % 50 << R"(.1", "permalink": "http://127.0.0.1:9/files/)"
        << Key(index) << R"(.dmg", "resources_site_link": "http://127.0.0.1:9/p", "size": 1048576,)"
        << R"( "checksum": "0123456789abcdef0123456789abcdef"})";
}

// A catalog of `products` descriptions served by an in-process server, and an
// update manager that has registered every product. Removes its folder.
class RegisteredProducts
{
public:
    explicit RegisteredProducts(int products)
        : folder_(fs::temp_directory_path() / fs::unique_path("korvane-bench-%%%%%%%%"))
    {
        fs::create_directories(folder_ / "catalog" / "soft");
        fs::create_directories(folder_ / "catalog" / "files");
        for (int i = 0; i < products; ++i)
            WriteDescription(folder_ / "catalog", i);
        ServerOptions options;
        options.catalog = (folder_ / "catalog").string();
        server_ = std::make_unique<ResourcesServer>(options);
        server_->Start();
        manager_ = std::make_unique<UpdateManager>("", server_->BaseUrl(), "mac", 0);
        manager_->SetDownloadFolder((folder_ / "downloads").string());
        manager_->SetSharedInfoFolder((folder_ / "shared").string());
        for (int i = 0; i < products; ++i)
            manager_->AddProduct(ProductRecord({Key(i), "soft"}, Key(i), "0.0"));
    }
    ~RegisteredProducts()
    {
        manager_.reset();
        server_->Stop();
        boost::system::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    UpdateManager& Manager() { return *manager_; }
    // Every product described and waiting for its update, as the pass should see it.
    bool Ready()
    {
        return manager_->GetProductInfo({Key(0), "soft"}).installer.GetState() ==
               ProductState::UpdateNeeded;
    }

private:
    fs::path folder_;
    std::unique_ptr<ResourcesServer> server_;
    std::unique_ptr<UpdateManager> manager_;
};

void BM_UpdatePass(benchmark::State& state)
{
    RegisteredProducts products(static_cast<int>(state.range(0)));
    if (!products.Ready())
        state.SkipWithError("the products were not described by the server");
    for (auto _ : state)
    {
        products.Manager().Update();
        products.Manager().ProcessCompletedInstalls();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpdatePass)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
