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

// The BLAKE2b-512 digest of the data that a pre-hashed ("ED") signature signs.
inline constexpr std::size_t kDigestSize = 64;
using Digest = std::array<std::uint8_t, kDigestSize>;

// The digest of data that comes in pieces, in order.
class Hasher {
public:
    Hasher();
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(std::span<const std::uint8_t> piece);
    // The digest of every piece so far; the hasher is spent afterwards.
    [[nodiscard]] Digest finish();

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
// The same with the digest of `data` at hand already (a Hasher's, fed with exactly these bytes): a pre-hashed
// signature is checked against it without reading `data`; a legacy one reads `data` as above.
[[nodiscard]] std::expected<void, Error> verify(const PublicKey& key, const Signature& signature,
                                                std::span<const std::uint8_t> data, const Digest& digest_of_data);

}  // namespace minisign
