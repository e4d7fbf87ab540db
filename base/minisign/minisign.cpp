/*
 * Parses minisign public-key and signature files and checks a signature over data, optionally with
 * a digest the caller built while the data streamed in. Parsing takes each file's second line as a
 * Base64 record and splits it into algorithm, key id and key or signature; a signature file also
 * needs a trusted comment line and a global signature line. Hasher feeds data into BLAKE2b for
 * prehashed signatures or, when built for a legacy signature, into SHA-512 seeded with R and the
 * public key. verify checks the key id, then the data signature, then the global signature.
 */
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
        // Skipping past the '\n' leaves an empty view after a final line break, which ends the
        // loop, so "a\r\nb\n" gives "a" and "b" only.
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
    // find_last_not_of cannot fail once `first` found a non-blank; for "  ab \n" first is 2 and
    // last is 3, giving "ab".
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The Base64 of one line, which must decode to exactly `size` bytes.
template <std::size_t size>
std::optional<std::array<std::uint8_t, size>> decode_record(std::string_view line) {
    // Text that is not Base64 and text of the wrong length both give nullopt, and callers report
    // InvalidEncoding for either.
    auto bytes = base64::decode(trim(line));
    if (!bytes || bytes->size() != size) {
        return std::nullopt;
    }
    std::array<std::uint8_t, size> record;
    std::ranges::copy(*bytes, record.begin());
    return record;
}

std::string_view algorithm_of(std::span<const std::uint8_t> record) {
    // The view points into `record`, so it is valid only while that record lives.
    return {reinterpret_cast<const char*>(record.data()), kAlgorithmSize};
}

template <std::size_t offset, std::size_t size, std::size_t record_size>
std::array<std::uint8_t, size> slice(const std::array<std::uint8_t, record_size>& record) {
    // A slice reaching past the record's end fails to compile rather than reading out of bounds.
    static_assert(offset + size <= record_size);
    std::array<std::uint8_t, size> out;
    std::copy_n(record.begin() + offset, size, out.begin());
    return out;
}

void initialize_sodium() {
    // Every Hasher and every verify calls this; call_once runs sodium_init only once even when
    // threads make their first calls together.
    static std::once_flag once;
    std::call_once(once, [] {
        // Fails only without an entropy source, which verification does not need.
        if (sodium_init() < 0) {
            return;
        }
    });
}

// Prehashed digests are the longest BLAKE2b output, so DataDigest's array and the hash length must
// agree.
static_assert(kDigestSize == crypto_generichash_BYTES_MAX);

bool ed25519_verify(const std::array<std::uint8_t, kSignatureSize>& signature, std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, kPublicKeySize>& key) {
    // crypto_sign_verify_detached returns 0 only for a valid signature.
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace

std::expected<PublicKey, Error> parse_public_key(std::string_view file_text) {
    const auto lines = split_lines(file_text);
    // The first line, an untrusted comment, is never read; the key record is the second line, and
    // any further lines are ignored.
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
    // Lines are: untrusted comment, signature record, trusted comment, global signature; lines
    // after the fourth are ignored.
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
    // The algorithm text must match one of the two names exactly; unlike key records, no other
    // case is taken.
    Algorithm algorithm;
    if (algorithm_of(*record) == kLegacyAlgorithm) {
        algorithm = Algorithm::Legacy;
    } else if (algorithm_of(*record) == kPrehashedAlgorithm) {
        algorithm = Algorithm::Prehashed;
    } else {
        return fail(ErrorKind::UnsupportedAlgorithm);
    }
    // The trusted comment is the rest of the third line after its prefix, untrimmed, because the
    // global signature covers those bytes exactly.
    return Signature{
        .algorithm = algorithm,
        .key_id = slice<kAlgorithmSize, kKeyIdSize>(*record),
        .signature = slice<kAlgorithmSize + kKeyIdSize, kSignatureSize>(*record),
        .trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size())),
        .global_signature = *global_signature,
    };
}

// Both hash states are present, but only the one chosen by `algorithm` is ever updated; `prefix`
// stays zero for prehashed hashing.
struct Hasher::State {
    Algorithm algorithm = Algorithm::Prehashed;
    crypto_generichash_state blake2b;
    crypto_hash_sha512_state sha512;
    decltype(DataDigest::prefix) prefix{};
};

// Starting BLAKE2b here makes prehashed hashing the default, used both by this constructor and for
// non-legacy signatures.
Hasher::Hasher() : state_(std::make_unique<State>()) {
    initialize_sodium();
    crypto_generichash_init(&state_->blake2b, nullptr, 0, kDigestSize);
}

// For a legacy signature the prefix is R (the signature's first half) followed by the public key,
// so SHA-512 over prefix then data yields the hash Ed25519 verification computes.
Hasher::Hasher(const PublicKey& key, const Signature& signature) : Hasher() {
    if (signature.algorithm != Algorithm::Legacy) return;
    state_->algorithm = Algorithm::Legacy;
    const auto r = std::span(signature.signature).first<kSignatureSize / 2>();
    std::ranges::copy(r, state_->prefix.begin());
    std::ranges::copy(key.key, state_->prefix.begin() + r.size());
    crypto_hash_sha512_init(&state_->sha512);
    crypto_hash_sha512_update(&state_->sha512, state_->prefix.data(), state_->prefix.size());
}

Hasher::~Hasher() = default;

void Hasher::update(std::span<const std::uint8_t> piece) {
    if (state_->algorithm == Algorithm::Legacy) {
        crypto_hash_sha512_update(&state_->sha512, piece.data(), piece.size());
    } else {
        crypto_generichash_update(&state_->blake2b, piece.data(), piece.size());
    }
}

DataDigest Hasher::finish() {
    // The prefix travels with the digest so digest_fits can confirm it was made for this
    // signature's R and this key.
    DataDigest digest{.algorithm = state_->algorithm, .prefix = state_->prefix};
    if (state_->algorithm == Algorithm::Legacy) {
        crypto_hash_sha512_final(&state_->sha512, digest.digest.data());
    } else {
        crypto_generichash_final(&state_->blake2b, digest.digest.data(), digest.digest.size());
    }
    return digest;
}

namespace {

// Whether a scalar is below the group order (reducing it changes nothing).
bool is_canonical_scalar(std::span<const std::uint8_t, crypto_core_ed25519_SCALARBYTES> scalar) {
    // The wide buffer's upper bytes stay zero, so reducing it yields the scalar modulo the group
    // order, which equals the input only when the input was already below it.
    std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
    std::ranges::copy(scalar, wide.begin());
    std::array<std::uint8_t, crypto_core_ed25519_SCALARBYTES> reduced{};
    crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
    return std::ranges::equal(reduced, scalar);
}

// Ed25519 verification (RFC 8032, 5.1.7, without the cofactor, the check libsodium makes) with the hash
// h = SHA-512(R || A || M) made already: S must be below the group order and R and A points of the prime-order
// group (not of small order), and [S]B - [h]A must be R.
bool ed25519_verify_hashed(const std::array<std::uint8_t, kSignatureSize>& signature, const Digest& hash,
                           const std::array<std::uint8_t, kPublicKeySize>& key) {
    const auto r = std::span(signature).first<32>();
    const auto s = std::span(signature).last<32>();
    if (!is_canonical_scalar(s) || crypto_core_ed25519_is_valid_point(r.data()) != 1) return false;
    std::array<std::uint8_t, crypto_core_ed25519_SCALARBYTES> h{};
    // The 64-byte SHA-512 hash is reduced modulo the group order to the scalar h.
    crypto_core_ed25519_scalar_reduce(h.data(), hash.data());
    std::array<std::uint8_t, crypto_core_ed25519_BYTES> s_b{};
    std::array<std::uint8_t, crypto_core_ed25519_BYTES> h_a{};
    std::array<std::uint8_t, crypto_core_ed25519_BYTES> expected_r{};
    // The noclamp forms use S and h as they are; any nonzero return from these three steps rejects
    // the signature.
    if (crypto_scalarmult_ed25519_base_noclamp(s_b.data(), s.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(h_a.data(), h.data(), key.data()) != 0 ||
        crypto_core_ed25519_sub(expected_r.data(), s_b.data(), h_a.data()) != 0) {
        return false;
    }
    // crypto_verify_32 compares the computed and given R in time that does not depend on where
    // they differ.
    return crypto_verify_32(expected_r.data(), r.data()) == 0;
}

// Whether `digest` is what checking `signature` by `key` reads from the data.
bool digest_fits(const DataDigest& digest, const PublicKey& key, const Signature& signature) {
    // A digest made for the other algorithm cannot stand in for the data.
    if (digest.algorithm != signature.algorithm) return false;
    // A prehashed digest is plain BLAKE2b of the data, bound to no key or signature, so it always
    // fits.
    if (signature.algorithm == Algorithm::Prehashed) return true;
    // The check from the hash takes keys of the prime-order group only (every key minisign makes is one); any other
    // key is checked over the data, as libsodium does.
    return std::ranges::equal(std::span(digest.prefix).first<kSignatureSize / 2>(),
                              std::span(signature.signature).first<kSignatureSize / 2>()) &&
           std::ranges::equal(std::span(digest.prefix).last<kPublicKeySize>(), key.key) &&
           crypto_core_ed25519_is_valid_point(key.key.data()) == 1;
}

std::expected<void, Error> verify_with(const PublicKey& key, const Signature& signature,
                                       std::span<const std::uint8_t> data, const DataDigest* digest_of_data) {
    // A key id mismatch is reported before any cryptographic work.
    if (signature.key_id != key.key_id) {
        return fail(ErrorKind::KeyIdMismatch);
    }
    initialize_sodium();

    bool data_verified = false;
    // A digest that does not fit is no error: verification then reads `data` instead, so callers
    // must pass the whole data either way.
    const bool use_digest = digest_of_data != nullptr && digest_fits(*digest_of_data, key, signature);
    if (signature.algorithm == Algorithm::Legacy) {
        data_verified = use_digest ? ed25519_verify_hashed(signature.signature, digest_of_data->digest, key.key)
                                   : ed25519_verify(signature.signature, data, key.key);
    } else if (use_digest) {
        data_verified = ed25519_verify(signature.signature, digest_of_data->digest, key.key);
    } else {
        Digest digest{};
        // With no key, BLAKE2b of digest.size() bytes matches what Hasher makes for prehashed
        // signatures.
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        data_verified = ed25519_verify(signature.signature, digest, key.key);
    }
    if (!data_verified) {
        return fail(ErrorKind::VerificationFailed);
    }

    // The global signature covers the signature bytes followed by the trusted comment, so changing
    // the comment fails here even when the data checked out.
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

// The digest is used only when digest_fits accepts it; otherwise `data` is hashed or verified
// directly.
std::expected<void, Error> verify(const PublicKey& key, const Signature& signature,
                                  std::span<const std::uint8_t> data, const DataDigest& digest_of_data) {
    return verify_with(key, signature, data, &digest_of_data);
}

}  // namespace minisign
