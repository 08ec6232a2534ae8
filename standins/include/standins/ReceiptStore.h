// The package installer's side of the receipts: the root-owned folder that
// holds them, locked for the whole of an installation (by a file in it that
// only root may open) so that two at once cannot interleave, and written atomically (a temporary
// file, synced, then renamed over the old receipt). Nobody else writes here. Single-threaded.
#pragma once

#include <string>

#include "packages/PackageReceipt.h"

namespace Korvane::Tools
{

class ReceiptStore
{
public:
    ReceiptStore() = default;
    ~ReceiptStore();
    ReceiptStore(const ReceiptStore&) = delete;
    ReceiptStore& operator=(const ReceiptStore&) = delete;

    // Makes the folder (0755) when missing, requires it to be a real folder
    // of this user that nobody else may write, and waits for its lock (made
    // 0600 when missing).
    bool OpenAndLock(const std::string& folder, std::string& error);

    // Writes the SKU's receipt text, which the caller made with
    // Packages::FormatReadableReceipt.
    bool Write(const std::string& sku, const std::string& text, std::string& error);

private:
    void RemoveUnfinishedReceipts() const;

    std::string folder_;
    int fd_ = -1;
    int lock_ = -1;
};

}  // namespace Korvane::Tools
