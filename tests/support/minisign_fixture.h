// Minisign fixtures made at test time by the real `minisign` tool: a key pair without a password in a private
// folder, and signature files for given bytes. No secret key is kept anywhere but in that folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <stdlib.h>

#include "tool.h"

namespace harlume::testing {

enum class SignatureAlgorithm { Legacy, Prehashed };

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Standard Base64 with padding, as the release description carries the key and signature files.
inline std::string base64_encode(std::string_view bytes) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(n >> shift) & 63];
    }
    if (i < bytes.size()) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Runs a program (searched in PATH) to its end, within `limit`; throws unless it exits with 0, with what it wrote.
inline void run_checked(const std::vector<std::string>& argv,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    ToolOptions options;
    options.merge_stderr = true;
    const auto run = run_tool(argv, limit, options);
    if (!run.ok()) throw std::runtime_error("command failed: " + run.describe() + "\n" + run.output);
}

class MinisignKeyPair {
public:
    MinisignKeyPair() {
        std::string pattern = (std::filesystem::temp_directory_path() / "minisign-fixture-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        run_checked({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
        public_key_file_ = read_file(dir_ / "key.pub");
    }
    ~MinisignKeyPair() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    MinisignKeyPair(const MinisignKeyPair&) = delete;
    MinisignKeyPair& operator=(const MinisignKeyPair&) = delete;

    // The text of the public-key file.
    [[nodiscard]] const std::string& public_key_file() const { return public_key_file_; }

    // The text of the signature file for `data`; without a trusted comment the tool writes its own
    // ("timestamp:<n>\tfile:<name>" and, when pre-hashed, "\thashed").
    [[nodiscard]] std::string sign(std::string_view data, SignatureAlgorithm algorithm,
                                   const std::optional<std::string>& trusted_comment = std::nullopt) const {
        const auto data_path = dir_ / "data";
        const auto signature_path = dir_ / "data.minisig";
        write_file(data_path, data);
        return sign_file(data_path, signature_path, algorithm, trusted_comment);
    }

    // Signs a file in place (for large archives); returns the signature file's text.
    [[nodiscard]] std::string sign_file(const std::filesystem::path& data_path,
                                        const std::filesystem::path& signature_path, SignatureAlgorithm algorithm,
                                        const std::optional<std::string>& trusted_comment = std::nullopt) const {
        std::vector<std::string> argv{"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", data_path.string(),
                                      "-x", signature_path.string()};
        if (algorithm == SignatureAlgorithm::Legacy) argv.emplace_back("-l");
        if (trusted_comment) {
            argv.emplace_back("-t");
            argv.push_back(*trusted_comment);
        }
        run_checked(argv);
        return read_file(signature_path);
    }

    [[nodiscard]] std::filesystem::path public_key_path() const { return dir_ / "key.pub"; }

private:
    std::filesystem::path dir_;
    std::string public_key_file_;
};

// Key pairs made once per test program and kept until it ends: one to sign with, and another for "the wrong key".
inline const MinisignKeyPair& test_key_pair() {
    static const MinisignKeyPair keys;
    return keys;
}
inline const MinisignKeyPair& other_key_pair() {
    static const MinisignKeyPair keys;
    return keys;
}

}  // namespace harlume::testing
