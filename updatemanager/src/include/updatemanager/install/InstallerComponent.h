// One piece of a product delivered in several pieces: where it comes from,
// where it lies, and what is installed of it. Owned by its product's Installer.
// The state is written by the install thread while the update loop reads it,
// hence atomic; the texts belong to the update loop's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "model/ProductState.h"

namespace Korvane::UpdateManager
{

struct InstallerComponent
{
    InstallerComponent() = default;
    InstallerComponent(const InstallerComponent& other) { *this = other; }
    InstallerComponent& operator=(const InstallerComponent& other)
    {
        url = other.url;
        path = other.path;
        installedHash = other.installedHash;
        expectedHash = other.expectedHash;
        shared = other.shared;
        SetState(other.GetState());
        return *this;
    }

    ProductState GetState() const
    {
        return static_cast<ProductState>(state.load(std::memory_order_acquire));
    }
    void SetState(ProductState value)
    {
        state.store(static_cast<int32_t>(value), std::memory_order_release);
    }

    std::string url;
    std::string path;
    std::atomic<int32_t> state{static_cast<int32_t>(ProductState::Unknown)};
    std::string installedHash;
    std::string expectedHash;
    bool shared = false;
};

}  // namespace Korvane::UpdateManager
