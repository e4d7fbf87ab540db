// The files built into the program: the offline start page, stored Brotli-compressed and served on the asset scheme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/assets.h"

namespace harlume::config {

struct AssetEntry {
    std::string_view key;                  // a path with a leading "/"
    std::span<const std::uint8_t> stored;  // Brotli-compressed
    std::size_t size;                      // the size after decompressing
};

struct PageCspHashes {
    std::string_view key;
    std::span<const std::string_view> hashes;
};

struct AssetTable {
    std::span<const AssetEntry> entries;  // sorted by key, keys unique
    std::span<const std::string_view> global_csp_hashes;
    std::span<const PageCspHashes> page_csp_hashes;
};

// The product's assets, generated at build time from assets/.
extern const AssetTable ASSET_TABLE;
// The same assets with the product's web address replaced by HARLUME_TEST_APP_BASE_URL (a build setting), for tests
// that let the start page forward to a local server.
extern const AssetTable ASSET_TABLE_TEST;

class BuiltinAssets final : public quarn::AssetProvider {
public:
    explicit BuiltinAssets(AssetTable table) noexcept : table_(std::move(table)) {}

    void setup() override {}
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
    [[nodiscard]] std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> entries() const override;
    [[nodiscard]] std::vector<std::string> csp_hashes(std::string_view key) const override;

private:
    AssetTable table_;
};

}  // namespace harlume::config
