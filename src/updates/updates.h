// The update policy's shared state: the update waiting to be installed and the tray item that offers it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quarn/tray.h"

namespace harlume::updates {

namespace engine {
struct Update;
}

// An update found, downloaded in full and verified once, but not installed yet.
struct PendingUpdate {
    std::shared_ptr<const engine::Update> update;
    std::vector<std::uint8_t> bytes;
};

template <class T>
struct Guarded {
    std::mutex lock;
    T value;
};

struct Updates {
    Guarded<std::optional<PendingUpdate>> pending;
    Guarded<std::optional<quarn::MenuItem>> menu_item;
};

}  // namespace harlume::updates
