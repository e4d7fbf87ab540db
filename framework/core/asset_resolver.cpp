/*
 * Finds the asset a page path names by trying the path, then the path plus ".html", then its index
 * page, then the root index page, and types the match by its file extension.
 */
#include <algorithm>
#include <array>
#include <cctype>

#include "quarn/assets.h"

namespace quarn {
namespace {

[[nodiscard]] std::string mime_type_for(std::string_view key) {
    const auto slash = key.rfind('/');
    const auto dot = key.rfind('.');
    // A dot before the last slash belongs to a directory, so "/v1.2/readme" has no extension and
    // is served as "application/octet-stream".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    std::string extension(key.substr(dot));
    // Lower-casing first makes the match case-insensitive: "/logo.PNG" gives "image/png".
    std::ranges::transform(extension, extension.begin(),
                           [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
    }};
    for (const auto& [ext, type] : types) {
        if (extension == ext) return std::string(type);
    }
    return "application/octet-stream";
}

}  // namespace

std::optional<ResolvedAsset> resolve_asset(const AssetProvider& provider, std::string_view path) {
    // Leading slashes collapse to one: "docs", "//docs" and "/docs" all give the key "/docs", and
    // an empty path gives "/".
    const auto first = path.find_first_not_of('/');
    std::string key = "/";
    if (first != std::string_view::npos) key += path.substr(first);

    // "/docs/" looks for "/docs/index.html", not "/docs//index.html".
    const std::array<std::string, 4> candidates{
        key,
        key + ".html",
        key.ends_with('/') ? key + "index.html" : key + "/index.html",
        "/index.html",
    };
    // The first candidate the provider holds wins, and "/index.html" comes last, so an unknown
    // path gets the root index page; nullopt only when that is missing too.
    for (const auto& candidate : candidates) {
        if (auto bytes = provider.get(candidate)) {
            return ResolvedAsset{candidate, std::move(*bytes), mime_type_for(candidate)};
        }
    }
    return std::nullopt;
}

}  // namespace quarn
