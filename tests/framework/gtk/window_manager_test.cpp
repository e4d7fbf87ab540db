// Window positions with a window manager that frames its windows (openbox on Xvfb, see with_openbox.sh): the Moved
// event and outer_position give the frame's position, the one set_position takes, so a position that is saved and
// restored leaves the window where it was.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend.h"
#include "gtk_test_support.h"

namespace quarn::gtk {
namespace {

using namespace std::chrono_literals;
using testing::find_window;
using testing::make_context;
using testing::pump_for;
using testing::pump_until;

// The client area's origin on the screen, as X has it.
[[nodiscard]] PhysicalPosition client_origin(GtkWindow* window) {
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);
    return {x, y};
}

// True once the window manager has put the window in a frame with a title bar.
[[nodiscard]] bool framed(GtkWindow* window) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (native == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window))) return false;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(native, &frame);
    return client_origin(window).y > frame.y;
}

TEST(WindowManager, MovedAndOuterPositionGiveTheFramePositionThatSetPositionTakes) {
    const Context context = make_context({{"/index.html", "<!doctype html><title>x</title>"}});
    auto backend = detail::make_backend();
    ASSERT_TRUE(backend->init(context));

    std::vector<PhysicalPosition> moves;
    WebviewWindowBuilder::Spec spec;
    spec.label = "main";
    spec.url = WebviewUrlApp{"index.html"};
    spec.title = "Framed";
    spec.inner_size = {640, 400};
    detail::WindowCallbacks callbacks;
    callbacks.invoke_key = "0123456789abcdef";
    callbacks.on_event = [&](const WindowEvent& event) {
        if (const auto* moved = std::get_if<WindowEventMoved>(&event)) moves.push_back(moved->position);
    };
    auto window = backend->create_window(spec, std::move(callbacks));
    ASSERT_TRUE(window);
    auto& native = **window;
    GtkWindow* shown = find_window("Framed");
    ASSERT_NE(shown, nullptr);
    ASSERT_TRUE(pump_until([&] { return framed(shown) && !moves.empty(); }))
        << "no window manager framed the window (run under with_openbox.sh)";

    const PhysicalPosition target{200, 150};
    ASSERT_TRUE(native.set_position(target));
    ASSERT_TRUE(pump_until([&] { return native.outer_position() == target && moves.back() == target; }, 10s))
        << "outer_position (" << native.outer_position()->x << ", " << native.outer_position()->y << "), last Moved ("
        << moves.back().x << ", " << moves.back().y << ")";
    pump_for(300ms);
    // The frame holds a title bar: the client area starts below it.
    const PhysicalPosition client = client_origin(shown);
    EXPECT_GT(client.y, target.y);

    // What a window-state file keeps is the last Moved position; putting it back, or outer_position, moves nothing.
    for (const PhysicalPosition again : {moves.back(), *native.outer_position()}) {
        const std::size_t seen = moves.size();
        ASSERT_TRUE(native.set_position(again));
        pump_for(500ms);
        EXPECT_EQ(native.outer_position(), target);
        EXPECT_EQ(client_origin(shown), client);
        for (std::size_t i = seen; i < moves.size(); ++i) EXPECT_EQ(moves[i], target);
    }

    window->reset();
    backend.reset();
    pump_for(50ms);
}

}  // namespace
}  // namespace quarn::gtk

int main(int argc, char** argv) {
    char folder[] = "/tmp/quarn-gtk-wm-test-XXXXXX";
    if (g_mkdtemp(folder) == nullptr) return 1;
    const std::string home = folder;
    for (const auto& [name, sub] : {std::pair{"XDG_DATA_HOME", "/data"}, std::pair{"XDG_CACHE_HOME", "/cache"},
                                    std::pair{"XDG_CONFIG_HOME", "/config"}, std::pair{"XDG_RUNTIME_DIR", "/run"}}) {
        const std::string path = home + sub;
        g_mkdir_with_parents(path.c_str(), 0700);
        setenv(name, path.c_str(), 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return result;
}
