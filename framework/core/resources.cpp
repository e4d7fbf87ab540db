/*
 * Keeps a mutex-guarded table of shared resources keyed by random 32-bit ids, and parses and sends
 * channel references. add_entry draws ids until a free one turns up, and find hands a value back
 * only when the stored type_index matches the requested one. close and clear move entries out
 * under the lock so that their destructors run after it is released. Channel messages go to the
 * owning window as JSON text.
 */
#include "quarn/resources.h"

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "quarn/channel.h"

namespace quarn {

std::uint32_t random_u32() {
    std::uint32_t value = 0;
    auto* out = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    // getrandom may fill fewer bytes than asked or be interrupted, so the loop resumes at the
    // first unfilled byte until all four are set.
    while (filled < sizeof value) {
        const auto got = getrandom(out + filled, sizeof value - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            fatal("the system's entropy source failed");
        }
        filled += static_cast<std::size_t>(got);
    }
    return value;
}

std::string invalid_resource_id_text(ResourceId id) {
    return "The resource id " + std::to_string(id) + " is invalid.";
}

ResourceId ResourceTable::add_entry(Entry entry) {
    const std::scoped_lock lock(mutex_);
    for (;;) {
        const ResourceId id = random_u32();
        // try_emplace does not move from entry when the id is taken, so the next attempt still has
        // the whole entry.
        if (entries_.try_emplace(id, std::move(entry)).second) return id;
    }
}

Result<std::shared_ptr<void>> ResourceTable::find(ResourceId id, std::type_index type) const {
    const std::scoped_lock lock(mutex_);
    const auto found = entries_.find(id);
    // A stored value of another type gives the same error as an unknown id.
    if (found == entries_.end() || found->second.type != type) return fail(invalid_resource_id_text(id));
    return found->second.value;
}

Result<> ResourceTable::close(ResourceId id) {
    std::shared_ptr<void> released;  // dropped outside the lock: a resource's destructor may take its time
    {
        const std::scoped_lock lock(mutex_);
        const auto found = entries_.find(id);
        if (found == entries_.end()) return fail(invalid_resource_id_text(id));
        released = std::move(found->second.value);
        entries_.erase(found);
    }
    return {};
}

void ResourceTable::clear() {
    std::unordered_map<ResourceId, Entry> released;
    {
        const std::scoped_lock lock(mutex_);
        // The swapped-out map is destroyed when the function returns, outside the lock.
        released.swap(entries_);
    }
}

std::size_t ResourceTable::size() const {
    const std::scoped_lock lock(mutex_);
    return entries_.size();
}

std::optional<std::uint32_t> Channel::parse_reference(std::string_view reference) {
    if (!reference.starts_with(CHANNEL_REFERENCE_PREFIX)) return std::nullopt;
    const std::string_view digits = reference.substr(CHANNEL_REFERENCE_PREFIX.size());
    // Every character after the prefix must be a digit and the number must fit in 32 bits; the
    // prefix followed by "12x" or by a value above 4294967295 gives nullopt.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    std::uint32_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

Result<> Channel::send(const nlohmann::ordered_json& message) const { return send_text(message.dump()); }

Result<> Channel::send_text(std::string message) const {
    return window_.send_channel_message(id_, std::move(message));
}

}  // namespace quarn
