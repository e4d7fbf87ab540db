/*
 * Serves the built-in assets from a static AssetTable: get() binary-searches the key-sorted
 * entries and Brotli-decompresses the match into a buffer of its recorded size, entries() exposes
 * the still-compressed bytes, and csp_hashes() joins global and per-page hashes.
 */
#include "config/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace harlume::config {

std::optional<std::vector<std::uint8_t>> BuiltinAssets::get(std::string_view key) const {
    const auto it = std::ranges::lower_bound(table_.entries, key, {}, &AssetEntry::key);
    if (it == table_.entries.end() || it->key != key) return std::nullopt;

    std::vector<std::uint8_t> bytes(it->size);
    std::size_t decoded = bytes.size();
    // A decode error, or an output length other than the recorded size, returns nullopt just as an
    // unknown key does.
    if (BrotliDecoderDecompress(it->stored.size(), it->stored.data(), &decoded, bytes.data()) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != bytes.size()) {
        return std::nullopt;
    }
    return bytes;
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> BuiltinAssets::entries() const {
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
    out.reserve(table_.entries.size());
    for (const auto& entry : table_.entries) out.emplace_back(entry.key, entry.stored);
    return out;
}

std::vector<std::string> BuiltinAssets::csp_hashes(std::string_view key) const {
    std::vector<std::string> out(table_.global_csp_hashes.begin(), table_.global_csp_hashes.end());
    // Every page entry with a matching key appends its hashes after the globals; with no match
    // only the globals are returned.
    for (const auto& page : table_.page_csp_hashes) {
        if (page.key == key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
    }
    return out;
}

}  // namespace harlume::config
