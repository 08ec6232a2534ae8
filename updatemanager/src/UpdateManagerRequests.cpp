// How the update manager asks the resources server for the descriptions of
// its products and files the answers under the right entries.
#include <algorithm>
#include <cerrno>

#include "basictools/CLog.h"
#include "basictools/CTiming.h"
#include "basictools/FailureTexts.h"
#include "basictools/StringUtils.h"
#include "network/HttpTransfer.h"
#include "network/RedactedUrl.h"
#include "network/ResourcesClient.h"
#include "platform/Translation.h"
#include "updatemanager/DescriptionParser.h"
#include "updatemanager/ResourcesUrl.h"
#include "updatemanager/UpdateManager.h"

namespace Korvane::UpdateManager
{

namespace
{
const char* const kCategory = "update_manager";

// An Intel build running on an ARM machine. Only "no such entry" proves a
// native process; any other failure of the query is taken as translated.
bool RunsTranslated()
{
    int32_t value = 0;
    const int error = Platform::QueryProcessTranslated(value);
    if (error == 0)
        return value > 0;
    return error != ENOENT;
}

// Three lines of the log, each with its own prefix.
void LogUnknownProduct(const std::string& sku, const std::string& id)
{
    CLog* log = CLog::GetInstance();
    log->Log(kCategory, CLog::Error, "Server gave an unknown sku/product_id: ");
    log->Log(kCategory, CLog::Error, "## sku = ", sku);
    log->Log(kCategory, CLog::Error, "## product_id = ", id);
}
}  // namespace

// Every record gets an entry in products before the server is asked, because the answers are filed
// by looking entries up. In a translated process a second round asks for "macARM" for the records
// that need it; it goes to the same entries, so its outcome replaces what the first round left in
// failure.
void UpdateManager::ProcessProductInfo(const std::vector<ProductRecord>& records)
{
    CTiming timing("ProcessProductInfo", CLog::Notice, true);
    CLog::GetInstance()->Log(kCategory, CLog::Info, " Getting descriptions for all products");

    for (const ProductRecord& record : records)
    {
        const auto found = products.find(record.identity);
        if (found != products.end())
        {
            // Only the record is replaced, so the installer and downloader of a known product
            // carry on.
            found->second.record = record;
            continue;
        }
        ProductInfo product;
        product.record = record;
        products.emplace(record.identity, product);
    }

    // One request is made per type: products a and b of type "t" become the single entry t with
    // keys a and b. A record without getResources is in no group, so its failure text is left
    // alone.
    std::map<std::string, std::vector<std::string>> grouping;
    for (const ProductRecord& record : records)
    {
        if (record.getResources)
            grouping[record.identity.type].push_back(record.identity.key);
    }
    RequestProductInformation(grouping, platform);

    if (!RunsTranslated())
        return;
    std::map<std::string, std::vector<std::string>> armGrouping;
    for (const ProductRecord& record : records)
    {
        if (record.getResources && record.macArmPatchNeeded)
            armGrouping[record.identity.type].push_back(record.identity.key);
    }
    RequestProductInformation(armGrouping, "macARM");
}

// The groups are asked one after another over one transfer. An answer that cannot be used costs
// only its own group, whereas a failed connection or proxy ends the loop.
void UpdateManager::RequestProductInformation(
    const std::map<std::string, std::vector<std::string>>& grouping,
    const std::string& requestPlatform)
{
    if (grouping.empty())
        return;
    HttpTransfer transfer;
    for (const auto& [type, keys] : grouping)
    {
        const std::string url =
            BuildResourcesUrl(server, type, keys, requestPlatform, "latest") + ArchitectureQuery();
        boost::property_tree::ptree reply;
        std::string failure;
        if (GetJson(transfer, url, reply, requestParameters, failure))
        {
            ApplyDescriptions(reply, type, keys, url);
            continue;
        }
        if (transfer.State() == TransferState::ConnectionFailed || transfer.ProxyFailed())
        {
            CLog::GetInstance()->Log(kCategory, CLog::Error,
                                     " Could not connect to resources server.");
            // The groups after this one are not asked: the same server, or
            // the same proxy, fails them.
            const Failure wrapper =
                transfer.ProxyFailed() ? Failure::ProxyFailed : Failure::ServerUnreachable;
            // find(type) starts at the group that just failed: with types a, b and c and a failure
            // at b, both b and c get the reason and a keeps its answer.
            for (auto rest = grouping.find(type); rest != grouping.end(); ++rest)
                NoteRequestFailure(rest->first, rest->second,
                                   FailureText(wrapper, {{"REASON", failure}}));
            return;
        }
        NoteRequestFailure(type, keys, FailureText(Failure::AnswerUnusable, {{"REASON", failure}}));
        CLog::GetInstance()->Log(kCategory, CLog::Error, " Could not get product information for ",
                                 stlutils::join(keys.begin(), keys.end(), ";"),
                                 ": invalid response (no response or invalid json format");
    }
}

// The text begins with the question mark, so it has to go at the very end of the address. An Intel
// build under translation reports ARM, the machine's architecture and not its own.
std::string UpdateManager::ArchitectureQuery() const
{
    return RunsTranslated() ? "?architecture=ARM" : "?architecture=intel";
}

// Keys without an entry in products are skipped; an earlier reason is overwritten.
void UpdateManager::NoteRequestFailure(const std::string& type,
                                       const std::vector<std::string>& keys,
                                       const std::string& failure)
{
    for (const std::string& key : keys)
    {
        const auto found = products.find(ProductIdentity(key, type));
        if (found != products.end())
            found->second.failure = failure;
    }
}

// A product of the group that no element described gets the reason; so does
// one whose element could not be read, with what was wrong in it.
void UpdateManager::ApplyDescriptions(const boost::property_tree::ptree& reply,
                                      const std::string& type, const std::vector<std::string>& keys,
                                      const std::string& url)
{
    // Names found in the answer, those of unknown products included, for the message given to
    // products left undescribed.
    std::vector<std::string> named;
    // Holds "ok" or the first reason for failure for a product that some element described; a
    // product missing here was not described. The addresses stay good because no entry is added to
    // products meanwhile.
    std::map<const ProductInfo*, std::string> outcome;
    // An answer without "resources" leaves both collections empty, so each key asked for ends up
    // as not described.
    if (const auto resources = reply.get_child_optional("resources"))
    {
        for (const auto& entry : *resources)
        {
            const boost::property_tree::ptree& element = entry.second;
            const std::string sku = element.get<std::string>("product_sku", "");
            const std::string id = element.get<std::string>("product_id", "");
            if (sku.empty() && id.empty())
                continue;
            named.push_back(sku.empty() ? id : sku);
            ProductInfo* product = FindDescribedProduct(id, sku, type);
            if (!product)
            {
                LogUnknownProduct(sku, id);
                continue;
            }
            std::string failure;
            if (!ParseDescription(*product, element, failure))
                CLog::GetInstance()->Log(
                    kCategory, CLog::Warning, " Could not get product information for ",
                    product->record.identity.key, ": invalid description data");
            // A later element for the same product does not hide an earlier success.
            auto& kept = outcome[product];
            // Failure then success gives "ok", success then failure stays "ok", and of two
            // failures the first reason is kept.
            if (kept.empty() || failure.empty())
                kept = failure.empty() ? "ok" : failure;
        }
    }
    // Goes through the keys asked for and not through outcome, so a product described unasked
    // keeps its failure text.
    for (const std::string& key : keys)
    {
        const auto found = products.find(ProductIdentity(key, type));
        if (found == products.end())
            continue;
        ProductInfo& product = found->second;
        const auto described = outcome.find(&product);
        if (described == outcome.end())
            product.failure = UndescribedReason(key, url, named);
        else if (described->second == "ok")
            product.failure.clear();
        else
            product.failure =
                FailureText(Failure::DescriptionUnusable, {{"REASON", described->second}});
    }
}

// Without names the shorter message is used. Otherwise up to five are shown: seven names a to g
// give "a, b, c, d, e, ...", while five are all shown without the dots.
std::string UpdateManager::UndescribedReason(const std::string& key, const std::string& url,
                                             const std::vector<std::string>& named)
{
    constexpr size_t kNamesShown = 5;
    const std::string shownUrl = UrlWithoutUserInfo(url);
    if (named.empty())
        return FailureText(Failure::ProductNotDescribed, {{"PRODUCT", key}, {"URL", shownUrl}});
    // min keeps the end iterator inside the vector when there are fewer than five names.
    const auto shown =
        named.begin() + static_cast<std::ptrdiff_t>(std::min(named.size(), kNamesShown));
    std::string names = stlutils::join(named.begin(), shown, ", ");
    if (named.size() > kNamesShown)
        names += ", ...";
    return FailureText(Failure::ProductNotDescribedAmong,
                       {{"PRODUCT", key}, {"URL", shownUrl}, {"NAMES", names}});
}

// The id is tried before the sku, both as keys under the requested type, so an element carrying
// both is matched by its id when that is known. Null means that neither is.
ProductInfo* UpdateManager::FindDescribedProduct(const std::string& id, const std::string& sku,
                                                 const std::string& type)
{
    auto found = products.find(ProductIdentity(id, type));
    if (found == products.end())
        found = products.find(ProductIdentity(sku, type));
    return found == products.end() ? nullptr : &found->second;
}

}  // namespace Korvane::UpdateManager
