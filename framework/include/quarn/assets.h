// The asset provider: embedded files that the framework serves on its own scheme ("quarn://localhost/...").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn {

class AssetProvider {
public:
    virtual ~AssetProvider() = default;

    // Called once when the application is set up.
    virtual void setup() {}
    // The asset stored under `key` (a path with a leading "/"), ready to serve; nullopt when there is none.
    [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
    // Every entry as its key and its stored bytes.
    [[nodiscard]] virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> entries() const = 0;
    // Content-security-policy hashes that apply to `key`.
    [[nodiscard]] virtual std::vector<std::string> csp_hashes(std::string_view key) const = 0;
};

struct ResolvedAsset {
    std::string key;  // the key that was found
    std::vector<std::uint8_t> bytes;
    std::string mime_type;
};

// How the asset scheme finds the asset for a requested path: the path as a key with a leading "/", then with
// ".html" appended, then with "/index.html" appended, and last "index.html".
[[nodiscard]] std::optional<ResolvedAsset> resolve_asset(const AssetProvider& provider, std::string_view path);

}  // namespace quarn
