#include "channel_registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quarn::gtk {
namespace {

[[nodiscard]] GObjectPtr<GObject> new_object() {
    return GObjectPtr<GObject>(static_cast<GObject*>(g_object_new(G_TYPE_OBJECT, nullptr)));
}

TEST(ChannelRegistry, NumbersChannelsAcrossFramesAndFindsTheirFrameAndFunction) {
    ChannelRegistry registry;
    auto main_frame = new_object();
    auto child_frame = new_object();
    auto deliver = new_object();
    EXPECT_EQ(registry.add(main_frame.get(), 1, deliver.get()), 0U);
    EXPECT_EQ(registry.add(child_frame.get(), 2, deliver.get()), 1U);
    EXPECT_EQ(registry.add(main_frame.get(), 1, deliver.get()), 2U);

    const auto found = registry.find(1);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->frame.get(), child_frame.get());
    EXPECT_EQ(found->deliver.get(), deliver.get());
    EXPECT_FALSE(registry.find(3));

    registry.remove(1);
    EXPECT_FALSE(registry.find(1));
    EXPECT_TRUE(registry.find(0));
    EXPECT_EQ(registry.size(), 2U);
}

// A frame's new document takes its channels away; a frame that is gone loses them at the next clean-up, and until
// then a channel of it is found without its frame.
TEST(ChannelRegistry, ForgetsAFramesChannelsAndThoseOfFramesThatAreGone) {
    ChannelRegistry registry;
    auto kept_frame = new_object();
    auto navigated_frame = new_object();
    auto removed_frame = new_object();
    auto deliver = new_object();
    const auto kept = registry.add(kept_frame.get(), 10, deliver.get());
    const auto navigated = registry.add(navigated_frame.get(), 11, deliver.get());
    const auto removed = registry.add(removed_frame.get(), 12, deliver.get());
    ASSERT_TRUE(kept && navigated && removed);

    removed_frame.reset();
    const auto orphan = registry.find(*removed);
    ASSERT_TRUE(orphan);
    EXPECT_EQ(orphan->frame, nullptr);

    registry.forget(11);
    EXPECT_TRUE(registry.find(*kept));
    EXPECT_FALSE(registry.find(*navigated));
    EXPECT_FALSE(registry.find(*removed));
    EXPECT_EQ(registry.frames(), 1U);

    // The navigated frame's next document starts afresh, with numbers never given before.
    const auto again = registry.add(navigated_frame.get(), 11, deliver.get());
    ASSERT_TRUE(again);
    EXPECT_GT(*again, *removed);
}

// However many channels a document makes, its frame is held once, and its clean-up visits each channel once.
TEST(ChannelRegistry, HoldsAFrameOnceForAllItsChannels) {
    constexpr std::uint32_t kChannels = 300'000;
    ChannelRegistry registry;
    auto frame = new_object();
    auto other_frame = new_object();
    std::vector<GObjectPtr<GObject>> functions;
    functions.reserve(kChannels);
    for (std::uint32_t i = 0; i < kChannels; ++i) {
        functions.push_back(new_object());
        ASSERT_EQ(registry.add(frame.get(), 7, functions.back().get()), i);
    }
    ASSERT_TRUE(registry.add(other_frame.get(), 8, functions.front().get()));
    EXPECT_EQ(registry.frames(), 2U);

    registry.forget(7);
    EXPECT_EQ(registry.size(), 1U);
    EXPECT_EQ(registry.frames(), 1U);
    // The registry let go of every function of the frame's channels.
    for (const auto& function : functions) ASSERT_EQ(function->ref_count, functions.front() == function ? 2U : 1U);
}

}  // namespace
}  // namespace quarn::gtk
