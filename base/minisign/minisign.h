// Verifier of minisign signatures (https://jedisct1.github.io/minisign/), on libsodium.
//
// A public-key file is an untrusted comment line and the Base64 of the key record ("Ed", key id, Ed25519 key).
// A signature file is an untrusted comment line, the Base64 of the signature record (algorithm, key id, Ed25519
// signature), the line "trusted comment: <text>", and the Base64 of the global signature over the signature bytes
// followed by the trusted comment text. The algorithm "Ed" signs the data itself, "ED" its BLAKE2b-512 digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace minisign {

inline constexpr std::size_t kAlgorithmSize = 2;
inline constexpr std::size_t kKeyIdSize = 8;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kPublicKeyRecordSize = kAlgorithmSize + kKeyIdSize + kPublicKeySize;  // 42
inline constexpr std::size_t kSignatureRecordSize = kAlgorithmSize + kKeyIdSize + kSignatureSize;  // 74
inline constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
inline constexpr std::string_view kLegacyAlgorithm = "Ed";     // signature over the data
inline constexpr std::string_view kPrehashedAlgorithm = "ED";  // signature over the BLAKE2b-512 digest of the data

enum class ErrorKind {
    InvalidEncoding,
    UnsupportedAlgorithm,
    KeyIdMismatch,
    VerificationFailed,
};

struct Error {
    ErrorKind kind;

    // The fixed text of the kind, e.g. "The signature verification failed".
    [[nodiscard]] constexpr std::string_view text() const {
        switch (kind) {
            case ErrorKind::InvalidEncoding:
                return "Invalid encoding in minisign data";
            case ErrorKind::UnsupportedAlgorithm:
                return "This signature algorithm is not supported by this implementation";
            case ErrorKind::KeyIdMismatch:
                return "The signature was created with a different key than the one provided";
            case ErrorKind::VerificationFailed:
                return "The signature verification failed";
        }
        return "Invalid encoding in minisign data";
    }
};

using KeyId = std::array<std::uint8_t, kKeyIdSize>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, kPublicKeySize> key{};
};

enum class Algorithm { Legacy, Prehashed };

struct Signature {
    Algorithm algorithm = Algorithm::Prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, kSignatureSize> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, kSignatureSize> global_signature{};
};

inline constexpr std::size_t kDigestSize = 64;
using Digest = std::array<std::uint8_t, kDigestSize>;

// What checking a signature reads from the data, gathered while the data comes in pieces: for a pre-hashed ("ED")
// signature the BLAKE2b-512 digest of the data; for a legacy ("Ed") one the SHA-512 of the signature's first half
// (its point R), the public key and the data, which is the one pass over the data that an Ed25519 check makes.
struct DataDigest {
    Algorithm algorithm = Algorithm::Prehashed;
    Digest digest{};
    // Legacy: the R and the key that the hash began with (a digest made for another signature or key is not used).
    std::array<std::uint8_t, kSignatureSize / 2 + kPublicKeySize> prefix{};

    friend bool operator==(const DataDigest&, const DataDigest&) = default;
};

// The digest of data that comes in pieces, in order.
class Hasher {
public:
    // For a pre-hashed signature: the BLAKE2b-512 digest of the data.
    Hasher();
    // What checking `signature` by `key` reads from the data.
    Hasher(const PublicKey& key, const Signature& signature);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(std::span<const std::uint8_t> piece);
    // The digest of every piece so far; the hasher is spent afterwards.
    [[nodiscard]] DataDigest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Reads the text of a public-key file.
[[nodiscard]] std::expected<PublicKey, Error> parse_public_key(std::string_view file_text);

// Reads the text of a signature file.
[[nodiscard]] std::expected<Signature, Error> parse_signature(std::string_view file_text);

// Checks the key id first, then the signature over `data` (read in one pass, never copied), then the global
// signature over the signature and the trusted comment.
[[nodiscard]] std::expected<void, Error> verify(const PublicKey& key, const Signature& signature,
                                                std::span<const std::uint8_t> data);
// The same with what the check reads from `data` at hand already (a Hasher's, fed with exactly these bytes, for
// this signature and key): the data is not read again. A digest of another kind, or made for another signature or
// key, is not used; `data` is read then as above.
[[nodiscard]] std::expected<void, Error> verify(const PublicKey& key, const Signature& signature,
                                                std::span<const std::uint8_t> data, const DataDigest& digest_of_data);

}  // namespace minisign
