/*
 * Keeps each channel's number in channels_ and the frame it belongs to in frames_; remove touches
 * only channels_, and forget drops whole frame records together with the numbers they list.
 */
#include "channel_registry.h"

namespace quarn::gtk {

std::optional<std::uint32_t> ChannelRegistry::add(GObject* frame, std::uint64_t frame_id, GObject* deliver) {
    // Numbers stop at UINT32_MAX - 1 instead of wrapping, so none is handed out twice.
    if (next_ == UINT32_MAX) return std::nullopt;
    auto& record = frames_[frame_id];
    // The record is built once per frame_id; later calls reuse it and ignore their `frame`
    // argument.
    if (!record) record = std::make_unique<Frame>(frame);
    const std::uint32_t id = next_++;
    record->channels.push_back(id);
    channels_.emplace(id, Entry{frame_id, GObjectPtr<GObject>(static_cast<GObject*>(g_object_ref(deliver)))});
    return id;
}

std::optional<ChannelRegistry::Channel> ChannelRegistry::find(std::uint32_t id) const {
    const auto found = channels_.find(id);
    if (found == channels_.end()) return std::nullopt;
    const auto frame = frames_.find(found->second.frame_id);
    // g_weak_ref_get yields a new strong reference, or null when the frame object is finalized or
    // the channel's frame has no record.
    GObject* alive = frame != frames_.end() ? static_cast<GObject*>(g_weak_ref_get(&frame->second->object)) : nullptr;
    return Channel{GObjectPtr<GObject>(alive),
                   GObjectPtr<GObject>(static_cast<GObject*>(g_object_ref(found->second.deliver.get())))};
}

void ChannelRegistry::remove(std::uint32_t id) { channels_.erase(id); }

void ChannelRegistry::forget(std::uint64_t frame_id) {
    std::erase_if(frames_, [&](const auto& item) {
        const auto& [id, frame] = item;
        if (id != frame_id) {
            const GObjectPtr<GObject> alive(static_cast<GObject*>(g_weak_ref_get(&frame->object)));
            if (alive) return false;
        }
        // Numbers already removed one by one are absent from channels_, so erasing them again does
        // nothing.
        for (const std::uint32_t channel : frame->channels) channels_.erase(channel);
        return true;
    });
}

}  // namespace quarn::gtk
