// Build-time generator: turns files into C++ sources with their bytes.
//
//   embed_assets --output FILE --name NS::TABLE [--replace FROM TO]... KEY=PATH...
//       An AssetTable (config/assets.h) named NS::TABLE: each file Brotli-compressed at quality 11 under its key,
//       sorted by key; FROM is replaced by TO in every file before compressing.
//   embed_assets --raw --output FILE --name NS::ARRAY --size N PATH
//       The file's bytes as `const std::uint8_t NS::ARRAY[N]`; fails unless the file has exactly N bytes.
//
// The output depends only on the arguments and the files' contents, so the same input gives the same bytes.
#include <brotli/encode.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Replacement {
    std::string from;
    std::string to;
};

struct Input {
    std::string key;  // empty in raw mode
    std::string path;
};

enum class Mode { table, raw };

struct Options {
    Mode mode = Mode::table;
    std::string output;
    std::string name;
    std::size_t size = 0;  // raw mode: the expected size
    std::vector<Replacement> replacements;
    std::vector<Input> inputs;
};

[[nodiscard]] std::expected<Options, std::string> parse_arguments(std::span<char* const> args) {
    Options options;
    bool size_given = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        const auto value = [&](std::size_t count) -> bool { return i + count < args.size(); };
        if (arg == "--raw") {
            options.mode = Mode::raw;
        } else if (arg == "--output" && value(1)) {
            options.output = args[++i];
        } else if (arg == "--name" && value(1)) {
            options.name = args[++i];
        } else if (arg == "--size" && value(1)) {
            const std::string_view text = args[++i];
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), options.size);
            if (error != std::errc{} || end != text.data() + text.size()) {
                return std::unexpected("bad --size: " + std::string(text));
            }
            size_given = true;
        } else if (arg == "--replace" && value(2)) {
            options.replacements.push_back({args[i + 1], args[i + 2]});
            if (options.replacements.back().from.empty()) return std::unexpected(std::string("empty --replace FROM"));
            i += 2;
        } else if (arg.starts_with("--")) {
            return std::unexpected("unknown or incomplete option: " + std::string(arg));
        } else if (options.mode == Mode::raw) {
            options.inputs.push_back({{}, std::string(arg)});
        } else {
            const auto eq = arg.find('=');
            if (eq == std::string_view::npos || eq == 0) return std::unexpected("expected KEY=PATH: " + std::string(arg));
            options.inputs.push_back({std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1))});
        }
    }
    if (options.output.empty() || options.name.empty()) return std::unexpected(std::string("--output and --name are required"));
    if (options.mode == Mode::raw && (options.inputs.size() != 1 || !size_given)) {
        return std::unexpected(std::string("--raw takes --size N and exactly one PATH"));
    }
    if (options.mode == Mode::table && options.inputs.empty()) return std::unexpected(std::string("no KEY=PATH given"));
    return options;
}

[[nodiscard]] std::expected<std::string, std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot open " + path);
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::unexpected("cannot read " + path);
    return content;
}

void replace_all(std::string& text, const Replacement& r) {
    for (std::size_t pos = text.find(r.from); pos != std::string::npos; pos = text.find(r.from, pos + r.to.size())) {
        text.replace(pos, r.from.size(), r.to);
    }
}

[[nodiscard]] std::expected<Bytes, std::string> compress(std::string_view input) {
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0) size = input.size() + 1024;  // the bound is 0 only when it overflows, which cannot happen here
    Bytes out(size);
    const auto* in = reinterpret_cast<const std::uint8_t*>(input.data());
    if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(), in, &size,
                              out.data()) != BROTLI_TRUE) {
        return std::unexpected(std::string("Brotli compression failed"));
    }
    out.resize(size);
    return out;
}

// A C++ string literal that holds exactly `text`; octal escapes, which never run into the next character.
[[nodiscard]] std::string literal(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || c == '?' || u < 0x20 || u >= 0x7f) {
            char buffer[5];
            std::snprintf(buffer, sizeof buffer, "\\%03o", u);
            out += buffer;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void write_bytes(std::ostringstream& out, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(bytes[i]) << ',';
    }
    out << '\n';
}

// "a::b::C" -> {"a::b", "C"}
[[nodiscard]] std::pair<std::string, std::string> split_name(const std::string& name) {
    const auto sep = name.rfind("::");
    if (sep == std::string::npos) return {{}, name};
    return {name.substr(0, sep), name.substr(sep + 2)};
}

[[nodiscard]] std::expected<std::string, std::string> generate_table(const Options& options) {
    struct Compressed {
        std::string key;
        std::size_t size;
        Bytes data;
    };
    std::vector<Compressed> assets;
    for (const auto& input : options.inputs) {
        auto content = read_file(input.path);
        if (!content) return std::unexpected(content.error());
        for (const auto& r : options.replacements) replace_all(*content, r);
        auto data = compress(*content);
        if (!data) return std::unexpected(data.error() + " for " + input.path);
        assets.push_back({input.key, content->size(), std::move(*data)});
    }
    std::ranges::sort(assets, {}, &Compressed::key);
    if (std::ranges::adjacent_find(assets, {}, &Compressed::key) != assets.end()) {
        return std::unexpected(std::string("duplicate key"));
    }

    const auto [ns, table] = split_name(options.name);
    std::ostringstream out;
    out << "// Generated by embed_assets; do not edit.\n#include \"config/assets.h\"\n\n";
    if (!ns.empty()) out << "namespace " << ns << " {\n";
    out << "namespace {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        out << "\nconstexpr std::uint8_t data_" << i << "[] = {";
        write_bytes(out, assets[i].data);
        out << "};\n";
    }
    out << "\nconstexpr AssetEntry entries[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        out << "    {" << literal(assets[i].key) << ", data_" << i << ", " << assets[i].size << "},\n";
    }
    out << "};\n\n}  // namespace\n\n";
    out << "constinit const AssetTable " << table << "{entries, {}, {}};\n";
    if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";
    return out.str();
}

[[nodiscard]] std::expected<std::string, std::string> generate_raw(const Options& options) {
    const auto& path = options.inputs.front().path;
    auto content = read_file(path);
    if (!content) return std::unexpected(content.error());
    if (content->size() != options.size) {
        return std::unexpected(path + " has " + std::to_string(content->size()) + " bytes, expected " +
                               std::to_string(options.size));
    }
    const auto [ns, array] = split_name(options.name);
    std::ostringstream out;
    out << "// Generated by embed_assets; do not edit.\n#include <cstdint>\n\n";
    if (!ns.empty()) out << "namespace " << ns << " {\n\n";
    out << "extern const std::uint8_t " << array << '[' << options.size << "];\n";
    out << "const std::uint8_t " << array << '[' << options.size << "] = {";
    write_bytes(out, std::span(reinterpret_cast<const std::uint8_t*>(content->data()), content->size()));
    out << "};\n";
    if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_arguments(std::span<char* const>(argv, static_cast<std::size_t>(argc)).subspan(1));
    if (!options) {
        std::fprintf(stderr, "embed_assets: %s\n", options.error().c_str());
        return 2;
    }
    const auto source = options->mode == Mode::raw ? generate_raw(*options) : generate_table(*options);
    if (!source) {
        std::fprintf(stderr, "embed_assets: %s\n", source.error().c_str());
        return 1;
    }
    std::ofstream out(options->output, std::ios::binary | std::ios::trunc);
    out << *source;
    out.close();
    if (!out) {
        std::fprintf(stderr, "embed_assets: cannot write %s\n", options->output.c_str());
        return 1;
    }
    return 0;
}
