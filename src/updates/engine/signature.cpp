/*
 * Checks a downloaded update archive against a minisign signature. It decodes the Base64 texts of
 * the key and the signature, parses them, and verifies the archive, either by reading it or from a
 * digest hashed while it arrived. It then compares the version named in the trusted comment with
 * the announced one. verify_update_signature builds a SignatureCheck from an Update, and
 * update_hasher parses the same two texts so a download can hash as it goes. Failures come back in
 * step order: key text, key, signature text, signature, verification, version.
 */
#include "updates/engine/signature.h"

#include <string_view>

#include "base/base64/base64.h"
#include "base/minisign/minisign.h"
#include "base/semver/semver.h"
#include "updates/engine/updater.h"

namespace harlume::updates::engine {
namespace {

constexpr std::string_view kVersionField = "version:";

// Strips every leading lowercase 'v', so "vv1.2.0" gives "1.2.0"; an uppercase "V" is kept.
std::string_view without_leading_v(std::string_view text) {
    while (text.starts_with('v')) {
        text.remove_prefix(1);
    }
    return text;
}

bool same_version(std::string_view signed_version, std::string_view announced_version) {
    const auto a = semver::parse(without_leading_v(signed_version));
    const auto b = semver::parse(without_leading_v(announced_version));
    // Only when both sides parse are the parsed versions compared. Otherwise the raw texts must
    // match exactly, so "v1.x" and "1.x" differ.
    if (a && b) {
        return *a == *b;
    }
    return signed_version == announced_version;
}

}  // namespace

std::expected<std::string, UpdateError> decode_base64_text(std::string_view base64_text) {
    auto bytes = base64::decode(base64_text);
    if (!bytes) {
        return std::unexpected(UpdateError(std::move(bytes.error())));
    }
    // The decoded bytes are copied unchanged, so the UTF-8 check below sees exactly what was
    // decoded.
    std::string text(bytes->begin(), bytes->end());
    // Valid UTF-8 is exactly what the lossy conversion leaves unchanged.
    if (lossy_utf8(text) != text) {
        return std::unexpected(UpdateError::signature_text(std::string(base64_text)));
    }
    return text;
}

std::expected<void, UpdateError> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view announced_version,
                                                      bool require_signed_version) {
    std::string_view rest = trusted_comment;
    for (;;) {
        // The last field has no tab: find gives npos and substr(0, npos) takes the rest. For
        // "file:a\tversion:v2" the second field gives the signed version "v2".
        const auto tab = rest.find('\t');
        const auto field = rest.substr(0, tab);
        // Only the first "version:" field decides, even when it mismatches; later fields are never
        // read.
        if (field.starts_with(kVersionField)) {
            const auto signed_version = field.substr(kVersionField.size());
            if (same_version(signed_version, announced_version)) {
                return {};
            }
            return std::unexpected(
                UpdateError::signed_version_mismatch(std::string(signed_version), std::string(announced_version)));
        }
        // The last field held no version, so the loop ends.
        if (tab == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(tab + 1);
    }
    if (require_signed_version) {
        return std::unexpected(UpdateError::signed_version_missing());
    }
    return {};
}

std::expected<void, UpdateError> verify_signature(const SignatureCheck& check, std::span<const std::uint8_t> archive,
                                                  const minisign::DataDigest* archive_digest) {
    // The key is decoded and parsed before the signature, so a bad key is reported even when the
    // signature is bad too.
    const auto key_text = decode_base64_text(check.public_key);
    if (!key_text) {
        return std::unexpected(key_text.error());
    }
    const auto key = minisign::parse_public_key(*key_text);
    if (!key) {
        return std::unexpected(UpdateError(key.error()));
    }
    const auto signature_text = decode_base64_text(check.signature);
    if (!signature_text) {
        return std::unexpected(signature_text.error());
    }
    const auto signature = minisign::parse_signature(*signature_text);
    if (!signature) {
        return std::unexpected(UpdateError(signature.error()));
    }
    // Both branches verify the same key and signature; the digest branch does not read the archive
    // bytes.
    const auto verified = archive_digest != nullptr ? minisign::verify(*key, *signature, archive, *archive_digest)
                                                    : minisign::verify(*key, *signature, archive);
    if (!verified) {
        return std::unexpected(UpdateError(verified.error()));
    }
    // The version is compared only after the signature has verified.
    return check_signed_version(signature->trusted_comment, check.announced_version, check.require_signed_version);
}

std::expected<void, UpdateError> verify_update_signature(const Update& update, std::span<const std::uint8_t> archive,
                                                         const minisign::DataDigest* archive_digest) {
    return verify_signature({.public_key = update.config.pubkey,
                             .signature = update.signature,
                             .announced_version = update.version,
                             .require_signed_version = update.config.require_signed_version},
                            archive, archive_digest);
}

std::unique_ptr<minisign::Hasher> update_hasher(const Update& update) {
    const auto key_text = decode_base64_text(update.config.pubkey);
    // Both texts are decoded before either result is checked. Every failure gives null and its
    // error is dropped, because verification reports it later.
    const auto signature_text = decode_base64_text(update.signature);
    if (!key_text || !signature_text) {
        return nullptr;
    }
    const auto key = minisign::parse_public_key(*key_text);
    const auto signature = minisign::parse_signature(*signature_text);
    if (!key || !signature) {
        return nullptr;
    }
    return std::make_unique<minisign::Hasher>(*key, *signature);
}

}  // namespace harlume::updates::engine
