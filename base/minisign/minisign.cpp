#include "base/minisign/minisign.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <sodium.h>

#include "base/base64/base64.h"

namespace minisign {
namespace {

std::unexpected<Error> fail(ErrorKind kind) { return std::unexpected(Error{kind}); }

// The lines of a file's text; "\n" or "\r\n" ends a line, and a final line break opens no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The Base64 of one line, which must decode to exactly `size` bytes.
template <std::size_t size>
std::optional<std::array<std::uint8_t, size>> decode_record(std::string_view line) {
    auto bytes = base64::decode(trim(line));
    if (!bytes || bytes->size() != size) {
        return std::nullopt;
    }
    std::array<std::uint8_t, size> record;
    std::ranges::copy(*bytes, record.begin());
    return record;
}

std::string_view algorithm_of(std::span<const std::uint8_t> record) {
    return {reinterpret_cast<const char*>(record.data()), kAlgorithmSize};
}

template <std::size_t offset, std::size_t size, std::size_t record_size>
std::array<std::uint8_t, size> slice(const std::array<std::uint8_t, record_size>& record) {
    static_assert(offset + size <= record_size);
    std::array<std::uint8_t, size> out;
    std::copy_n(record.begin() + offset, size, out.begin());
    return out;
}

void initialize_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Fails only without an entropy source, which verification does not need.
        if (sodium_init() < 0) {
            return;
        }
    });
}

static_assert(kDigestSize == crypto_generichash_BYTES_MAX);

bool ed25519_verify(const std::array<std::uint8_t, kSignatureSize>& signature, std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, kPublicKeySize>& key) {
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace

std::expected<PublicKey, Error> parse_public_key(std::string_view file_text) {
    const auto lines = split_lines(file_text);
    if (lines.size() < 2) {
        return fail(ErrorKind::InvalidEncoding);
    }
    const auto record = decode_record<kPublicKeyRecordSize>(lines[1]);
    if (!record) {
        return fail(ErrorKind::InvalidEncoding);
    }
    // Keys are always "Ed"; the second letter's case says nothing about a key, so either is taken.
    const auto algorithm = algorithm_of(*record);
    if (algorithm[0] != 'E' || (algorithm[1] != 'd' && algorithm[1] != 'D')) {
        return fail(ErrorKind::UnsupportedAlgorithm);
    }
    return PublicKey{
        .key_id = slice<kAlgorithmSize, kKeyIdSize>(*record),
        .key = slice<kAlgorithmSize + kKeyIdSize, kPublicKeySize>(*record),
    };
}

std::expected<Signature, Error> parse_signature(std::string_view file_text) {
    const auto lines = split_lines(file_text);
    if (lines.size() < 4) {
        return fail(ErrorKind::InvalidEncoding);
    }
    const auto record = decode_record<kSignatureRecordSize>(lines[1]);
    if (!record || !lines[2].starts_with(kTrustedCommentPrefix)) {
        return fail(ErrorKind::InvalidEncoding);
    }
    const auto global_signature = decode_record<kSignatureSize>(lines[3]);
    if (!global_signature) {
        return fail(ErrorKind::InvalidEncoding);
    }
    Algorithm algorithm;
    if (algorithm_of(*record) == kLegacyAlgorithm) {
        algorithm = Algorithm::Legacy;
    } else if (algorithm_of(*record) == kPrehashedAlgorithm) {
        algorithm = Algorithm::Prehashed;
    } else {
        return fail(ErrorKind::UnsupportedAlgorithm);
    }
    return Signature{
        .algorithm = algorithm,
        .key_id = slice<kAlgorithmSize, kKeyIdSize>(*record),
        .signature = slice<kAlgorithmSize + kKeyIdSize, kSignatureSize>(*record),
        .trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size())),
        .global_signature = *global_signature,
    };
}

struct Hasher::State {
    crypto_generichash_state sodium;
};

Hasher::Hasher() : state_(std::make_unique<State>()) {
    initialize_sodium();
    crypto_generichash_init(&state_->sodium, nullptr, 0, kDigestSize);
}

Hasher::~Hasher() = default;

void Hasher::update(std::span<const std::uint8_t> piece) {
    crypto_generichash_update(&state_->sodium, piece.data(), piece.size());
}

Digest Hasher::finish() {
    Digest digest{};
    crypto_generichash_final(&state_->sodium, digest.data(), digest.size());
    return digest;
}

namespace {

std::expected<void, Error> verify_with(const PublicKey& key, const Signature& signature,
                                       std::span<const std::uint8_t> data, const Digest* digest_of_data) {
    if (signature.key_id != key.key_id) {
        return fail(ErrorKind::KeyIdMismatch);
    }
    initialize_sodium();

    bool data_verified = false;
    if (signature.algorithm == Algorithm::Legacy) {
        data_verified = ed25519_verify(signature.signature, data, key.key);
    } else if (digest_of_data != nullptr) {
        data_verified = ed25519_verify(signature.signature, *digest_of_data, key.key);
    } else {
        Digest digest{};
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        data_verified = ed25519_verify(signature.signature, digest, key.key);
    }
    if (!data_verified) {
        return fail(ErrorKind::VerificationFailed);
    }

    std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verify(signature.global_signature, global_message, key.key)) {
        return fail(ErrorKind::VerificationFailed);
    }
    return {};
}

}  // namespace

std::expected<void, Error> verify(const PublicKey& key, const Signature& signature,
                                  std::span<const std::uint8_t> data) {
    return verify_with(key, signature, data, nullptr);
}

std::expected<void, Error> verify(const PublicKey& key, const Signature& signature,
                                  std::span<const std::uint8_t> data, const Digest& digest_of_data) {
    return verify_with(key, signature, data, &digest_of_data);
}

}  // namespace minisign
