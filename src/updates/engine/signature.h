// Signature verification of a downloaded update archive: a minisign signature by the configured public key, and
// the version the signature names, when it names one, equal to the announced version.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/minisign/minisign.h"
#include "updates/engine/error.h"

namespace harlume::updates::engine {

struct Update;

// Strict standard Base64 (padding required, unused bits zero) whose bytes must be UTF-8. A decoding failure is a
// Base64 error; bytes that are not UTF-8 give SignatureText carrying `base64_text`.
[[nodiscard]] std::expected<std::string, UpdateError> decode_base64_text(std::string_view base64_text);

// The first TAB-separated field of the trusted comment that begins with "version:" names the signed version; it must
// equal the announced version (leading lowercase "v"s aside). Without such a field, success unless
// `require_signed_version`.
[[nodiscard]] std::expected<void, UpdateError> check_signed_version(std::string_view trusted_comment,
                                                                    std::string_view announced_version,
                                                                    bool require_signed_version);

// What a verification reads: the Base64 texts of a public-key file and of a signature file, and the version check.
struct SignatureCheck {
    std::string_view public_key;
    std::string_view signature;
    std::string_view announced_version;
    bool require_signed_version = false;
};

// `archive_digest`, when given, is what the check reads from exactly `archive` (hashed while it arrived, by the
// hasher of update_hasher()); the signature is then checked against it instead of reading the archive again. The
// steps and their order are the same either way.
[[nodiscard]] std::expected<void, UpdateError> verify_signature(const SignatureCheck& check,
                                                                std::span<const std::uint8_t> archive,
                                                                const minisign::DataDigest* archive_digest = nullptr);

// The archive against the update's signature, version and configured key and flag.
[[nodiscard]] std::expected<void, UpdateError> verify_update_signature(
    const Update& update, std::span<const std::uint8_t> archive, const minisign::DataDigest* archive_digest = nullptr);

// A hasher of what checking the update's signature reads from the archive, to be fed while the archive arrives;
// null when the key or the signature cannot be read. Nothing is reported: the verification itself reports whatever
// is wrong with them, in its order.
[[nodiscard]] std::unique_ptr<minisign::Hasher> update_hasher(const Update& update);

}  // namespace harlume::updates::engine
