// Resource tables: native objects that outlive one page command, kept per webview under random 32-bit ids. A page
// holds only the id; a command looks the object up again by id and type.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "quarn/error.h"

namespace quarn {

using ResourceId = std::uint32_t;

// A type kept in a resource table names itself: `static constexpr std::string_view RESOURCE_NAME` (its qualified
// type name); its identity is its C++ type.
template <class T>
concept Resource = requires {
    { T::RESOURCE_NAME } -> std::convertible_to<std::string_view>;
};

class ResourceTable {
public:
    // Stores `resource` under a new id: a random number from the system's entropy source, drawn again while it is
    // taken in this table.
    template <Resource T>
    ResourceId add(std::shared_ptr<T> resource) {
        return add_entry(Entry{std::type_index(typeid(T)), T::RESOURCE_NAME, std::move(resource)});
    }

    // A new reference to the resource under `id`; it stays in the table. Fails with
    // "The resource id {id} is invalid." when the id is absent or holds a resource of another type.
    template <Resource T>
    [[nodiscard]] Result<std::shared_ptr<T>> get(ResourceId id) const {
        auto found = find(id, std::type_index(typeid(T)));
        if (!found) return std::unexpected(std::move(found.error()));
        return std::static_pointer_cast<T>(std::move(*found));
    }

    // Removes `id`; the resource goes with its last reference. Fails like get() when the id is absent.
    Result<> close(ResourceId id);

    // Removes every resource (when the webview goes).
    void clear();

    [[nodiscard]] std::size_t size() const;

private:
    struct Entry {
        std::type_index type;
        std::string_view name;
        std::shared_ptr<void> value;
    };
    ResourceId add_entry(Entry entry);
    [[nodiscard]] Result<std::shared_ptr<void>> find(ResourceId id, std::type_index type) const;

    mutable std::mutex mutex_;
    std::unordered_map<ResourceId, Entry> entries_;
};

// The rejection text of a lookup of an absent id, or of one that holds another type.
[[nodiscard]] std::string invalid_resource_id_text(ResourceId id);

// A draw of 32 random bits from the system's entropy source (getrandom); a failure is fatal.
[[nodiscard]] std::uint32_t random_u32();

}  // namespace quarn
