/*
 * Implements the header name and value checks, the HeaderMap operations and content_length. Every
 * lookup is a linear scan in insertion order that compares names with header_name_equal.
 * content_length builds on get_all, so it sees every Content-Length field, not just the first.
 */
#include <algorithm>
#include <charconv>

#include "base/http/http.h"

namespace http {

namespace {

// Folds ASCII letters only, so bytes from 0x80 up compare unchanged and the locale plays no part.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // OR-ing 0x20 maps 'A'..'Z' onto 'a'..'z', and no other byte lands in that range, so this
    // accepts exactly the ASCII letters.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool header_name_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

bool valid_header_name(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); });
}

bool valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7F);
    });
}

void HeaderMap::insert(std::string name, std::string value) {
    entries_.emplace_back(std::move(name), std::move(value));
}

void HeaderMap::replace(std::string name, std::string value) {
    auto first = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& e) { return header_name_equal(e.first, name); });
    if (first == entries_.end()) {
        insert(std::move(name), std::move(value));
        return;
    }
    // Kept as an index because erase() shifts the vector. No field before the first match goes, so
    // the index still marks its place. Example: A, X, B, X with replace X gives A, X(new), B.
    auto index = first - entries_.begin();
    erase(name);
    entries_.emplace(entries_.begin() + index, std::move(name), std::move(value));
}

std::size_t HeaderMap::erase(std::string_view name) {
    return std::erase_if(entries_, [&](const Entry& e) { return header_name_equal(e.first, name); });
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
    for (const auto& [n, v] : entries_) {
        if (header_name_equal(n, name)) return v;
    }
    return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& [n, v] : entries_) {
        if (header_name_equal(n, name)) values.push_back(v);
    }
    return values;
}

std::optional<std::uint64_t> content_length(const HeaderMap& headers) {
    // RFC 9110, 8.6: Content-Length = 1*DIGIT; fields that disagree announce nothing.
    std::optional<std::uint64_t> length;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (auto value : headers.get_all("Content-Length")) {
        if (value.empty() || !std::all_of(value.begin(), value.end(), digit)) return std::nullopt;
        std::uint64_t number = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        // After the digit check, from_chars fails only when the number needs more than 64 bits,
        // such as 18446744073709551616.
        if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
        // Fields compare by numeric value, so "10" and "010" agree, while "10" and "11" announce
        // nothing.
        if (length && *length != number) return std::nullopt;
        length = number;
    }
    return length;
}

bool HeaderMap::contains(std::string_view name) const { return get(name).has_value(); }

}  // namespace http
