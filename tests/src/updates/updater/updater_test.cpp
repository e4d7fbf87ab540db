// The engine's plugin setup, its state, and the updater each check is built from; on the headless backend, with
// real files and links in a temporary folder for the executable's path.
#include "updates/engine/updater.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "quarn/headless.h"

namespace harlume::updates::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Only compared back against the plugin state below, where it shows whether the section's pubkey
// or an option's won.
const std::string KEY = "RWQf6LRCGA9i5";
// An https endpoint, so the secure-protocol rule passes; tests swap in http endpoints to see
// refusals.
const std::string ENDPOINT = "https://example.com/desktop/latest.json";

// The package version 0.3.2 comes back later as current_version. The section is stored under
// plugin_settings["updater"] only when given, so nullopt leaves the key absent, and the plugin
// then reads null.
quarn::Context context_with(std::optional<json> section) {
    quarn::Context context;
    context.config.identifier = "test.harlume.updater";
    context.package.name = "Harlume";
    context.package.version = *semver::parse("0.3.2");
    if (section) context.config.plugin_settings["updater"] = *section;
    return context;
}

// Registers only the updater plugin with the given options; a refused section shows up as the
// Result's error message.
quarn::Result<quarn::App> build_app(std::optional<json> section, UpdaterPluginOptions options = {}) {
    quarn::Builder builder;
    builder.plugin(updater_plugin(std::move(options)));
    return builder.build(context_with(std::move(section)));
}

// json::update replaces top-level keys, so an "endpoints" in extra replaces the default list
// instead of adding to it.
json section_with(json extra = json::object()) {
    json section = {{"pubkey", KEY}, {"endpoints", {ENDPOINT}}};
    section.update(extra);
    return section;
}

TEST(UpdaterPlugin, ARefusedSectionFailsTheBuildNamingIt) {
    // Cases: with no section the plugin reads null; a key spelled pubKey counts as missing; a
    // single http endpoint fails the https-only rule, even when it follows an https one.
    const struct {
        std::optional<json> section;
        std::string message;
    } cases[] = {
        {std::nullopt, "invalid type: null, expected struct Config"},
        {json{{"pubKey", KEY}}, "missing field `pubkey`"},
        {section_with({{"endpoints", {"http://example.com/latest.json"}}}),
         "The configured updater endpoint must use a secure protocol like `https`."},
        {section_with({{"endpoints", {"https://example.com/a", "http://example.com/b"}}}),
         "The configured updater endpoint must use a secure protocol like `https`."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto app = build_app(c.section);
        ASSERT_FALSE(app);
        // Every refusal carries the same prefix naming the plugin, followed by the reader's own
        // message.
        EXPECT_EQ(app.error().message, "plugin updater failed to initialize: " + c.message);
    }
    // dangerousInsecureTransportProtocol lifts the https-only rule, so the same kind of http
    // endpoint now builds.
    auto insecure_allowed = build_app(
        section_with({{"endpoints", {"http://example.com/a"}}, {"dangerousInsecureTransportProtocol", true}}));
    // gtest evaluates the streamed message only when the assertion fails, so error() is not read
    // on success.
    EXPECT_TRUE(insecure_allowed) << insecure_allowed.error().message;
}

TEST(UpdaterPlugin, StateCarriesTheSectionCompletedByTheOptions) {
    const struct {
        json windows;
        std::optional<WindowsConfig> expected;
    } cases[] = {
        {nullptr, std::nullopt},  // no Windows section: the options' installer arguments are dropped
        {{{"installerArgs", {"/S"}}}, WindowsConfig{{"/S", "/D", "/E"}, InstallMode::Passive}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windows.dump());
        // A comparator that accepts every release; the test compares shared_ptr identity, not
        // behaviour.
        auto comparator = std::make_shared<const VersionComparator>(
            [](const semver::Version&, const RemoteRelease&) { return true; });
        UpdaterPluginOptions options;
        options.headers = {{"X-Channel", "beta"}};
        options.installer_args = {"/D", "/E"};
        options.pubkey = "override";
        options.target = "darwin-universal";
        options.version_comparator = comparator;
        auto app = build_app(section_with({{"windows", c.windows}, {"allowDowngrades", true}}), std::move(options));
        ASSERT_TRUE(app) << app.error().message;
        // The plugin stores the config merged with the options as UpdaterState on the app handle.
        const auto& state = app->handle().state<UpdaterState>();
        EXPECT_EQ(state.config.windows, c.expected);
        EXPECT_EQ(state.config.pubkey, "override");

        // builder_from_state copies headers, target, comparator, current version and config out of
        // that state.
        auto builder = builder_from_state(app->handle());
        EXPECT_EQ(builder.headers, (http::HeaderMap{{"X-Channel", "beta"}}));
        EXPECT_EQ(builder.target, "darwin-universal");
        EXPECT_EQ(builder.version_comparator, comparator);  // the custom one wins over allowDowngrades
        EXPECT_EQ(builder.current_version, *semver::parse("0.3.2"));
        // So the merged installer arguments and the overriding pubkey reach the builder as well.
        EXPECT_EQ(builder.config, state.config);
    }
}

TEST(UpdaterPlugin, DefaultComparatorFollowsAllowDowngrades) {
    for (const bool allow : {false, true}) {
        // The kebab spelling allow-downgrades is accepted too: with true, a comparator appears.
        auto app = build_app(section_with({{"allow-downgrades", allow}}));
        ASSERT_TRUE(app) << app.error().message;
        const auto builder = builder_from_state(app->handle());
        // With default options there is no target and no extra header.
        EXPECT_FALSE(builder.target);
        EXPECT_TRUE(builder.headers.empty());
        if (!allow) {
            EXPECT_EQ(builder.version_comparator, nullptr);
            continue;
        }
        ASSERT_NE(builder.version_comparator, nullptr);
        using Function = bool (*)(const semver::Version&, const RemoteRelease&);
        // std::function::target<Function>() is non-null only when the stored callable is exactly a
        // function pointer of that type, so this shows version_differs itself was stored and not a
        // lambda wrapping it.
        const auto* target = builder.version_comparator->target<Function>();
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(*target, &version_differs);
    }
}

TEST(UpdaterPlugin, InitializesOnceAndTheFirstStateStays) {
    auto app = build_app(section_with());
    ASSERT_TRUE(app) << app.error().message;
    // The framework initialises each plugin once; were it asked again, nothing would be read or registered.
    UpdaterPluginOptions second;
    second.pubkey = "second";
    auto plugin = updater_plugin(std::move(second));
    // A second plugin with other options still reports success but leaves the stored pubkey as
    // KEY.
    ASSERT_TRUE(plugin->initialize(app->handle(), section_with()));
    EXPECT_EQ(app->handle().state<UpdaterState>().config.pubkey, KEY);
    EXPECT_TRUE(plugin->initialize(app->handle(), json()));  // the options were handed over already

    UpdaterPluginOptions third;
    third.pubkey = "third";
    // Calling the setup directly with a third set of options and an empty Config also keeps the
    // first state.
    setup_updater_state(std::move(third), app->handle(), Config{});
    EXPECT_EQ(app->handle().state<UpdaterState>().config.pubkey, KEY);
}

TEST(UpdaterPlugin, RunOnMainThreadPostsWithoutWaiting) {
    auto app = build_app(section_with());
    ASSERT_TRUE(app) << app.error().message;
    const auto builder = builder_from_state(app->handle());
    std::thread::id ran_on;
    quarn::Result<> accepted;
    // The hook is called from another thread; it answers whether the task was accepted, not
    // whether it ran.
    std::thread worker([&] { accepted = (*builder.run_on_main_thread)([&] { ran_on = std::this_thread::get_id(); }); });
    worker.join();  // returned before the main thread ran the task
    ASSERT_TRUE(accepted);
    // A default-constructed id shows the task has not run yet.
    EXPECT_EQ(ran_on, std::thread::id());
    // The headless backend runs posted tasks only when pumped, and here that happens on the test's
    // main thread.
    quarn::headless::pump(app->handle());
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// A temporary folder, made canonical (the system's temporary folder may itself lie behind a link).
class TempFolder {
public:
    // mkdtemp fills in the XXXXXX of the buffer in place, so pattern both names and receives the
    // folder. canonical resolves links, so paths built on root_ compare equal to the paths
    // checked_executable_path reports.
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "harlume-updater-XXXXXX").string();
        root_ = fs::canonical(::mkdtemp(pattern.data()));
    }
    // Removes the whole tree, with every file made through file().
    ~TempFolder() { fs::remove_all(root_); }
    [[nodiscard]] const fs::path& root() const { return root_; }
    // Creates the missing parent folders and writes one script line, so the path names a real
    // regular file; answers its absolute path.
    fs::path file(const fs::path& relative) const {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative) << "#!/bin/sh\n";
        return root_ / relative;
    }

private:
    fs::path root_;
};

// Reads a fresh default section instead of taking the plugin's state, so each call gives an
// unchanged builder.
UpdateBuilder builder_for(quarn::App& app) { return create_update_builder(app.handle(), *read_config(section_with())); }

TEST(BuildUpdater, ExtractPathIsTheBundleTwoLevelsAboveTheExecutablesFolder) {
    auto app = build_app(section_with());
    ASSERT_TRUE(app) << app.error().message;
    TempFolder temp;
    // When the executable's folder contains Contents/MacOS, the extract path is two levels above
    // that folder, otherwise the folder itself: .../MacOS/tools/example gives .../Contents,
    // because the match is on a substring.
    const struct {
        std::string executable;
        std::string extract_path;
    } cases[] = {
        {"Applications/Example.app/Contents/MacOS/example", "Applications/Example.app"},
        {"usr/local/bin/example", "usr/local/bin"},
        {"Users/a/Contents/MacOS/tools/example", "Users/a/Contents"},  // a substring test, not the ending
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        // As the framework reports the running executable: a real file.
        const auto reported = quarn::checked_executable_path(temp.file(c.executable));
        auto updater = build_updater(builder_for(*app), reported);
        ASSERT_TRUE(updater) << updater.error().to_string();
        EXPECT_EQ(updater->extract_path, temp.root() / c.extract_path);
        // Named by the builder instead: used as given.
        auto builder = builder_for(*app);
        // An explicit executable_path wins over the reported one and is used as given, even though
        // nothing exists at that absolute path.
        builder.executable_path = "/" + c.executable;
        updater = build_updater(std::move(builder), reported);
        ASSERT_TRUE(updater) << updater.error().to_string();
        EXPECT_EQ(updater->extract_path, "/" + c.extract_path);
    }
}

TEST(BuildUpdater, TakesOverTheBuildersSettings) {
    auto app = build_app(section_with());
    ASSERT_TRUE(app) << app.error().message;
    auto builder = builder_from_state(app->handle());
    // Each setting is changed from its default, so each equality below shows that build_updater
    // took that setting over.
    builder.headers.insert("Authorization", "Bearer x");
    builder.timeout = std::chrono::seconds(30);
    builder.proxy = *url::Url::parse("http://proxy.example:3128");
    builder.target = "darwin-aarch64";
    builder.executable_path = "/Applications/Harlume.app/Contents/MacOS/harlume";
    const auto hook = builder.run_on_main_thread;
    auto updater = build_updater(std::move(builder));
    ASSERT_TRUE(updater) << updater.error().to_string();
    EXPECT_EQ(updater->endpoints, std::vector{*url::Url::parse(ENDPOINT)});
    // The architecture comes from the machine, not from the builder; the test expects an x86_64
    // host.
    EXPECT_EQ(updater->arch, "x86_64");
    EXPECT_EQ(updater->headers, (http::HeaderMap{{"Authorization", "Bearer x"}}));
    EXPECT_EQ(updater->timeout, std::chrono::seconds(30));
    // href() normalises the URL, adding the trailing slash.
    EXPECT_EQ(updater->proxy->href(), "http://proxy.example:3128/");
    EXPECT_EQ(updater->target, "darwin-aarch64");
    EXPECT_EQ(updater->current_version, *semver::parse("0.3.2"));
    EXPECT_EQ(updater->run_on_main_thread, hook);  // shared, not copied
    // With no reported executable, the extract path comes from executable_path alone.
    EXPECT_EQ(updater->extract_path, "/Applications/Harlume.app");

    // The endpoint override wins over the configured list.
    builder = builder_from_state(app->handle());
    builder.endpoints = std::vector{*url::Url::parse("https://mirror.example/latest.json")};
    updater = build_updater(std::move(builder));
    ASSERT_TRUE(updater) << updater.error().to_string();
    EXPECT_EQ(updater->endpoints.front().href(), "https://mirror.example/latest.json");
}

TEST(BuildUpdater, Refusals) {
    auto app = build_app(section_with({{"endpoints", json::array()}}));  // reads, and passes the https-only rule
    ASSERT_TRUE(app) << app.error().message;
    // An empty list passes the config reader and is refused only when the updater is built.
    auto no_endpoints = build_updater(builder_from_state(app->handle()));
    ASSERT_FALSE(no_endpoints);
    EXPECT_EQ(no_endpoints.error().kind(), UpdateErrorKind::NoEndpoints);

    auto builder = builder_from_state(app->handle());
    builder.endpoints = std::vector{*url::Url::parse(ENDPOINT)};
    // "/" has no parent folder, so no extract path can be derived.
    builder.executable_path = "/";
    auto no_parent = build_updater(std::move(builder));
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().kind(), UpdateErrorKind::NoExtractPath);
}

TEST(BuildUpdater, ExecutableReachedThroughALinkIsRefused) {
    auto app = build_app(section_with());
    ASSERT_TRUE(app) << app.error().message;
    TempFolder temp;
    const auto executable = temp.file("real/Harlume.app/Contents/MacOS/harlume");
    fs::create_directory_symlink(temp.root() / "real", temp.root() / "link");
    fs::create_symlink(executable, temp.root() / "harlume");
    for (const auto& reported : {temp.root() / "link/Harlume.app/Contents/MacOS/harlume", temp.root() / "harlume"}) {
        SCOPED_TRACE(reported);
        const auto checked = quarn::checked_executable_path(reported);
        ASSERT_FALSE(checked);
        // Even a builder that names its own executable fails: the running one must be known.
        auto builder = builder_for(*app);
        builder.executable_path = executable;
        // The failed check is passed on and wins over the builder's own executable_path, ending as
        // an Io error.
        auto updater = build_updater(std::move(builder), checked);
        ASSERT_FALSE(updater);
        EXPECT_EQ(updater.error().kind(), UpdateErrorKind::Io);
        EXPECT_NE(updater.error().to_string().find("symbolic link"), std::string::npos) << updater.error().to_string();
    }
    // A path the system no longer has: the operating system's error.
    auto missing = build_updater(builder_for(*app), quarn::checked_executable_path(temp.root() / "gone/harlume"));
    ASSERT_FALSE(missing);
    ASSERT_NE(missing.error().io_error(), nullptr);
    EXPECT_TRUE(missing.error().io_error()->code() == std::errc::no_such_file_or_directory);
}

// The call answers a reference to a cached result: the same address on a second call shows the
// path is computed only once.
TEST(BuildUpdater, RunningExecutableIsCanonicalAndAskedOnce) {
    const auto& first = quarn::current_executable_path();
    ASSERT_TRUE(first);
    // The cached path is the canonical /proc/self/exe.
    EXPECT_EQ(*first, fs::canonical("/proc/self/exe"));
    EXPECT_EQ(&quarn::current_executable_path(), &first);
}

}  // namespace
}  // namespace harlume::updates::engine
