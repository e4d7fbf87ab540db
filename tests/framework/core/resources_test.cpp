// Resource tables and page channels of the bridge, on the headless backend.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarn/app.h"
#include "quarn/channel.h"
#include "quarn/headless.h"
#include "quarn/resources.h"

namespace {

// Two resource types with different RESOURCE_NAME values, so that a lookup with the wrong type can
// be tried; weight tells two Apples apart.
struct Apple {
    static constexpr std::string_view RESOURCE_NAME = "test::Apple";
    int weight = 0;
};
struct Pear {
    static constexpr std::string_view RESOURCE_NAME = "test::Pear";
};

TEST(ResourceTable, LookupByIdAndTypeCloseAndHeldReferences) {
    quarn::ResourceTable table;
    // add returns a fresh id for each resource, even for two of the same type.
    const auto apple = table.add(std::make_shared<Apple>(Apple{7}));
    const auto other_apple = table.add(std::make_shared<Apple>(Apple{8}));
    const auto pear = table.add(std::make_shared<Pear>());
    EXPECT_NE(apple, other_apple);
    EXPECT_EQ(table.get<Apple>(apple).value()->weight, 7);
    EXPECT_EQ(table.get<Apple>(other_apple).value()->weight, 8);

    // The wrong type and an absent id fail alike, naming the id.
    const auto wrong = table.get<Apple>(pear);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "The resource id " + std::to_string(pear) + " is invalid.");
    EXPECT_FALSE(table.get<Pear>(apple));

    // A reference taken before the close keeps the resource; the id is gone from the table.
    auto held = table.get<Apple>(apple).value();
    ASSERT_TRUE(table.close(apple));
    EXPECT_EQ(held->weight, 7);
    EXPECT_EQ(table.get<Apple>(apple).error().message, "The resource id " + std::to_string(apple) + " is invalid.");
    // A second close of the same id reports failure; three resources were added and one was
    // closed, which leaves a size of 2.
    EXPECT_FALSE(table.close(apple));
    EXPECT_EQ(table.size(), 2U);
}

// Only the exact prefix __CHANNEL__: followed by plain decimal digits that fit in 32 bits gives an
// id. A sign, a space, a trailing letter, no digits, a lowercase prefix or 4294967296 all give
// nullopt.
TEST(Channel, ReferenceForm) {
    const struct {
        const char* text;
        std::optional<std::uint32_t> id;
    } cases[] = {
        {"__CHANNEL__:0", 0U},          {"__CHANNEL__:4294967295", 4294967295U}, {"__CHANNEL__:4294967296", {}},
        {"__CHANNEL__:", {}},           {"__CHANNEL__:-1", {}},                  {"__CHANNEL__:+1", {}},
        {"__CHANNEL__:12x", {}},        {"__CHANNEL__: 1", {}},                  {"__channel__:1", {}},
        {"1", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(quarn::Channel::parse_reference(c.text), c.id) << c.text;
}

// Each test gets a built application on the headless backend with two windows, labelled a and b;
// app_ is optional because the App exists only once build has succeeded in SetUp.
class WebviewResources : public ::testing::Test {
protected:
    void SetUp() override {
        quarn::Context context;
        context.config.identifier = "test.quarn.resources";
        auto built = quarn::Builder().build(std::move(context));
        ASSERT_TRUE(built) << built.error().message;
        app_.emplace(std::move(*built));
        quarn::headless::start(*app_, {});
        for (const char* label : {"a", "b"}) {
            auto window = quarn::WebviewWindowBuilder(handle(), label, quarn::WebviewUrlApp{"index.html"}).build();
            ASSERT_TRUE(window);
            windows_.push_back(*window);
        }
    }
    [[nodiscard]] const quarn::AppHandle& handle() const { return app_->handle(); }

    std::optional<quarn::App> app_;
    std::vector<quarn::WebviewWindow> windows_;
};

TEST_F(WebviewResources, EachWebviewHasItsOwnTableReleasedWithIt) {
    auto apple = std::make_shared<Apple>(Apple{1});
    const auto id = windows_[0].resources()->add(apple);
    EXPECT_FALSE(windows_[1].resources()->get<Apple>(id));
    // There are two owners: the local apple and window a's table. Closing window a as a user would
    // drops the table's reference, which leaves 1.
    EXPECT_EQ(apple.use_count(), 2);
    quarn::headless::user_close(handle(), "a");
    EXPECT_EQ(apple.use_count(), 1);
}

// A worker thread makes fifty sends on channel 42 of window b; once the worker has joined, pump
// runs the headless loop, and the window's record must hold the messages in the order they were
// sent.
TEST_F(WebviewResources, ChannelMessagesFromAWorkerArriveInOrder) {
    const quarn::Channel channel(windows_[1], 42);
    std::thread worker([&] {
        // ordered_json keeps keys in insertion order, so each message is written as
        // {"n":i,"a":true}, the same text the check below builds.
        for (int i = 0; i < 50; ++i) (void)channel.send(nlohmann::ordered_json{{"n", i}, {"a", true}});
    });
    worker.join();
    quarn::headless::pump(handle());
    const auto record = quarn::headless::window(handle(), "b").value();
    ASSERT_EQ(record.channel_messages.size(), 50U);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(record.channel_messages[i], std::make_pair(42U, R"({"n":)" + std::to_string(i) + R"(,"a":true})"));
    }
}

}  // namespace
