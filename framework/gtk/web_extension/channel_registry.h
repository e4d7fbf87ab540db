// The channel objects of one page, kept by the web process extension. A channel belongs to the document that made
// it, in one of the page's frames; it is known by a number unique within the page and holds the function of that
// document that hands a channel its messages (one function per document, shared by all its channels).
//
// The channels of one frame share one record of that frame, with the frame's only weak reference: GLib keeps an
// object's weak references in a list that each release searches from the newest, so a reference per channel would
// make a frame's clean-up grow with the square of its channels (a page that made 300,000 held its next navigation
// for minutes). Here making, finding and dropping a channel costs the same however many there are, and a frame's
// clean-up is linear in its channels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <glib-object.h>

#include "glib_util.h"

namespace quarn::gtk {

class ChannelRegistry {
public:
    struct Channel {
        GObjectPtr<GObject> frame;    // null once the frame is gone
        GObjectPtr<GObject> deliver;  // the function that hands the channel a message
    };

    // A new channel made by the document `frame` shows (`frame_id`: the frame's identity, which no other frame of
    // the process ever has), with its delivery function; its number, or nullopt once every number has been given.
    [[nodiscard]] std::optional<std::uint32_t> add(GObject* frame, std::uint64_t frame_id, GObject* deliver);
    // Channel `id`, with new references to its frame and its function.
    [[nodiscard]] std::optional<Channel> find(std::uint32_t id) const;
    void remove(std::uint32_t id);
    // Drops the channels of frame `frame_id` (whose documents it no longer shows) and of every frame that is gone.
    void forget(std::uint64_t frame_id);
    [[nodiscard]] std::size_t size() const { return channels_.size(); }
    // The frames the registry holds a weak reference to: one per frame whose channels it keeps.
    [[nodiscard]] std::size_t frames() const { return frames_.size(); }

private:
    struct Frame {
        explicit Frame(GObject* frame) { g_weak_ref_init(&object, frame); }
        ~Frame() { g_weak_ref_clear(&object); }
        Frame(const Frame&) = delete;
        Frame& operator=(const Frame&) = delete;

        GWeakRef object{};
        std::vector<std::uint32_t> channels;  // numbers removed one by one may linger here; they are skipped
    };
    struct Entry {
        std::uint64_t frame_id = 0;
        GObjectPtr<GObject> deliver;
    };

    std::uint32_t next_ = 0;
    std::unordered_map<std::uint32_t, Entry> channels_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Frame>> frames_;
};

}  // namespace quarn::gtk
