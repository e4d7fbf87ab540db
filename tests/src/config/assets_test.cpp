#include "config/assets.h"
#include "config/icon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace harlume::config {
namespace {

std::string read_source_page() {
    std::ifstream in(HARLUME_START_PAGE_PATH, std::ios::binary);
    EXPECT_TRUE(in) << HARLUME_START_PAGE_PATH;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(BuiltinAssets, StartPageDecompressesToTheSourceFile) {
    const BuiltinAssets assets(ASSET_TABLE);
    const auto page = assets.get("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(as_text(*page), read_source_page());
}

TEST(BuiltinAssets, TableHoldsOnlyTheStartPageAndNoPolicyHashes) {
    const BuiltinAssets assets(ASSET_TABLE);
    const auto entries = assets.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "/index.html");
    EXPECT_FALSE(entries[0].second.empty());
    EXPECT_LT(entries[0].second.size(), read_source_page().size());  // stored compressed
    EXPECT_TRUE(assets.csp_hashes("/index.html").empty());
    EXPECT_TRUE(assets.csp_hashes("/other").empty());
    EXPECT_TRUE(ASSET_TABLE.global_csp_hashes.empty());
    EXPECT_TRUE(ASSET_TABLE.page_csp_hashes.empty());
    for (const auto* key : {"index.html", "/", "", "/index.htm", "/index.html/", "/INDEX.HTML"}) {
        EXPECT_FALSE(assets.get(key).has_value()) << key;  // get is exact; the fallbacks belong to resolve_asset
    }
}

TEST(BuiltinAssets, TestTableForwardsToTheTestAddress) {
    const BuiltinAssets assets(ASSET_TABLE_TEST);
    const auto page = assets.get("/index.html");
    ASSERT_TRUE(page.has_value());

    std::string expected = read_source_page();
    const std::string product = "const APP_BASE_URL = \"https://app.harlume.com\";";
    const auto pos = expected.find(product);
    ASSERT_NE(pos, std::string::npos);
    expected.replace(pos, product.size(), "const APP_BASE_URL = \"" HARLUME_TEST_APP_BASE_URL "\";");
    EXPECT_EQ(as_text(*page), expected);
}

TEST(BuiltinAssets, LooksUpByExactKeyAmongSeveral) {
    const auto stored = ASSET_TABLE.entries[0];
    const AssetEntry entries[] = {
        {"/a", stored.stored, stored.size},
        {"/index.html", stored.stored, stored.size},
        {"/z/index.html", stored.stored, stored.size},
    };
    const BuiltinAssets assets(AssetTable{entries, {}, {}});
    for (const auto* key : {"/a", "/index.html", "/z/index.html"}) EXPECT_TRUE(assets.get(key).has_value()) << key;
    for (const auto* key : {"/", "/0", "/b", "/a/", "/index", "/zz", "/z"}) EXPECT_FALSE(assets.get(key).has_value()) << key;
}

TEST(BuiltinAssets, DamagedStoredDataIsAbsent) {
    const auto good = ASSET_TABLE.entries[0];
    const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01, 0x02};
    const AssetEntry entries[] = {
        {"/garbage", garbage, 100},
        {"/longer", good.stored, good.size + 1},
        {"/shorter", good.stored, good.size - 1},
        {"/truncated", good.stored.first(good.stored.size() / 2), good.size},
    };
    const BuiltinAssets assets(AssetTable{entries, {}, {}});
    for (const auto& entry : entries) EXPECT_FALSE(assets.get(entry.key).has_value()) << entry.key;
}

TEST(ResolveAsset, EveryPathEndsAtTheStartPage) {
    const BuiltinAssets assets(ASSET_TABLE);
    const auto page = read_source_page();
    for (const auto* path : {"index.html", "/index.html", "//index.html", "/", "", "/index", "/does/not/exist",
                             "x.html", "/x/y/"}) {
        const auto resolved = quarn::resolve_asset(assets, path);
        ASSERT_TRUE(resolved.has_value()) << path;
        EXPECT_EQ(resolved->key, "/index.html") << path;
        EXPECT_EQ(resolved->mime_type, "text/html") << path;
        EXPECT_EQ(as_text(resolved->bytes), page) << path;
    }
}

// Serves each key's own name as its content.
class KeysProvider final : public quarn::AssetProvider {
public:
    explicit KeysProvider(std::initializer_list<std::string> keys) {
        for (const auto& key : keys) assets_.emplace(key, std::vector<std::uint8_t>(key.begin(), key.end()));
    }
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
        const auto it = assets_.find(std::string(key));
        if (it == assets_.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> entries() const override { return {}; }
    std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }

private:
    std::map<std::string, std::vector<std::uint8_t>> assets_;
};

TEST(ResolveAsset, FallbackOrder) {
    const KeysProvider provider{"/a.html", "/a/index.html"};
    const struct {
        const char* path;
        const char* key;  // nullptr: nothing found
    } cases[] = {
        {"/a", "/a.html"},  // ".html" comes before "/index.html"
        {"a", "/a.html"},
        {"/a.html", "/a.html"},
        {"/a/", "/a/index.html"},
        {"a/index", "/a/index.html"},
        {"/a/index.html", "/a/index.html"},
        {"/b", nullptr},  // no "/index.html" to fall back to
        {"/", nullptr},
    };
    for (const auto& c : cases) {
        const auto resolved = quarn::resolve_asset(provider, c.path);
        if (c.key == nullptr) {
            EXPECT_FALSE(resolved.has_value()) << c.path;
            continue;
        }
        ASSERT_TRUE(resolved.has_value()) << c.path;
        EXPECT_EQ(resolved->key, c.key) << c.path;
        EXPECT_EQ(as_text(resolved->bytes), c.key) << c.path;
    }

    const KeysProvider exact_first{"/a", "/a.html", "/index.html"};
    EXPECT_EQ(quarn::resolve_asset(exact_first, "a")->key, "/a");
    EXPECT_EQ(quarn::resolve_asset(exact_first, "/nothing")->key, "/index.html");
}

TEST(ResolveAsset, MimeTypeFromTheFoundKey) {
    const struct {
        const char* key;
        const char* mime;
    } cases[] = {
        {"/p.html", "text/html"},
        {"/app.js", "text/javascript"},
        {"/s.css", "text/css"},
        {"/logo.svg", "image/svg+xml"},
        {"/i.png", "image/png"},
        {"/favicon.ico", "image/x-icon"},
        {"/m.json", "application/json"},
        {"/UPPER.CSS", "text/css"},
        {"/data.bin", "application/octet-stream"},
        {"/noext", "application/octet-stream"},
        {"/v1.2/noext", "application/octet-stream"},
        {"/page.html.gz", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        const KeysProvider provider{c.key};
        const auto resolved = quarn::resolve_asset(provider, c.key);
        ASSERT_TRUE(resolved.has_value()) << c.key;
        EXPECT_EQ(resolved->mime_type, c.mime) << c.key;
    }
    // The type follows the key that was found, not the path asked for.
    const KeysProvider provider{"/about.html"};
    EXPECT_EQ(quarn::resolve_asset(provider, "/about")->mime_type, "text/html");
}

TEST(DefaultWindowIcon, IsTheTurquoiseBubbleWithTheDotOn32x32) {
    const auto& icon = DEFAULT_WINDOW_ICON;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);

    const auto near = [](std::span<const std::uint8_t> px, int r, int g, int b) {
        return std::abs(px[0] - r) <= 24 && std::abs(px[1] - g) <= 24 && std::abs(px[2] - b) <= 24;
    };
    int transparent = 0, turquoise = 0, orange = 0;
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        const auto px = icon.rgba.subspan(i, 4);
        if (px[3] == 0) ++transparent;
        if (px[3] == 255 && near(px, 0x22, 0xC6, 0xD3)) ++turquoise;
        if (px[3] == 255 && near(px, 0xFF, 0x7A, 0x59)) ++orange;
    }
    EXPECT_GT(transparent, 1024 * 35 / 100);
    EXPECT_LT(transparent, 1024 * 65 / 100);
    EXPECT_GT(turquoise, 150);
    EXPECT_GT(orange, 10);

    // The dot sits at the upper right, the bubble's tail at the lower left.
    const auto pixel = [&](std::size_t x, std::size_t y) { return icon.rgba.subspan((y * 32 + x) * 4, 4); };
    EXPECT_TRUE(near(pixel(25, 2), 0xFF, 0x7A, 0x59));
    EXPECT_EQ(pixel(0, 0)[3], 0);
    EXPECT_EQ(pixel(31, 31)[3], 0);
    EXPECT_GT(pixel(10, 27)[3], 0);
}

}  // namespace
}  // namespace harlume::config
