/*
 * Tests the engine's minisign verification of update archives against fixed test key pairs.
 * SignatureVerification::run signs the same bytes, applies one Tamper to the bytes, the Base64
 * public key or the Base64 signature file, and passes the result to verify_signature. Each Case
 * names the UpdateError it expects, or none. The cases cover the version field of the trusted
 * comment against the announced version, strict Base64 and UTF-8 decoding, the Update-record
 * wrapper verify_update_signature, and non-ASCII bytes placed inside the signature's Base64 lines.
 */
#include "updates/engine/signature.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tests/support/minisign_fixture.h"
#include "updates/engine/updater.h"

namespace harlume::updates::engine {
namespace {

using harlume::testing::base64_encode;
using harlume::testing::MinisignKeyPair;
using harlume::testing::SignatureAlgorithm;

// These are the signed bytes in every test; ArchiveByteChanged changes one of them.
constexpr std::string_view kArchive = "\x1f\x8b\x08 an update archive";

// The span views the text's storage without copying, so it is valid only while that storage lives:
// kArchive for the whole run, or run's local archive for the length of the call.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What is done to the fixture before it is verified.
enum class Tamper {
    // Under every value, the public key given to the verifier is that of key().
    None,
    SignedWithOtherKey,
    ArchiveByteChanged,
    // Keeps the key line but replaces the first line's comment with bytes that are not UTF-8.
    KeyNotUtf8,
    KeyNotBase64,
    // Drops the two "=" pads that end the signature's Base64.
    SignatureUnpadded,
    SignatureTrailingBits,
    SignatureLastLineMissing,
    TrustedCommentLineShort,
    KeyLineMissing,
};

// announced is the version from the update description. When require_signed_version is set, a
// trusted comment without a version field is an error.
struct Case {
    std::string name;
    std::optional<std::string> trusted_comment;  // nullopt: the tool's own, "timestamp:<n>\tfile:<name>\thashed"
    std::string announced;
    bool require_signed_version;
    Tamper tamper;
    std::optional<UpdateError> expected;  // nullopt: verified
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
};

// The Base64 of a text whose length leaves a remainder of one on division by three, so that it ends in "==".
std::string base64_ending_in_two_pads(std::string text) {
    while (text.size() % 3 != 1) text += '\n';
    return base64_encode(text);
}

std::string first_lines(const std::string& text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < count; ++i) end = text.find('\n', end) + 1;
    return text.substr(0, end);
}

class SignatureVerification : public ::testing::Test {
protected:
    static std::expected<void, UpdateError> run(const Case& c) {
        // The other key signs, but key()'s public key is still the one given for the check.
        const auto& signer = c.tamper == Tamper::SignedWithOtherKey ? other_key() : key();
        const auto signature_file = signer.sign(kArchive, c.algorithm, c.trusted_comment);
        std::string key_text = base64_encode(key().public_key_file());
        std::string signature = base64_encode(signature_file);
        std::string archive(kArchive);
        switch (c.tamper) {
            case Tamper::None:
            case Tamper::SignedWithOtherKey:
                break;
            case Tamper::ArchiveByteChanged:
                // Flips bit 0x20 of the middle byte, so the length stays the same and only the
                // content differs.
                archive[archive.size() / 2] ^= 0x20;
                break;
            case Tamper::KeyNotUtf8: {
                const auto& file = key().public_key_file();
                // Every line after the first is kept, so only the comment text changes.
                key_text = base64_encode("untrusted comment: \xff\xfe key\n" + file.substr(file.find('\n') + 1));
                break;
            }
            case Tamper::KeyNotBase64:
                // "*" is outside the Base64 alphabet.
                key_text.insert(4, "*");
                break;
            case Tamper::SignatureUnpadded:
                signature = base64_ending_in_two_pads(signature_file);
                signature.resize(signature.size() - 2);
                break;
            case Tamper::SignatureTrailingBits:
                signature = base64_ending_in_two_pads(signature_file);
                // The last character carries two bits of data and four zero bits ("A", "Q", "g" or "w"); the next
                // letter of the alphabet sets the lowest of the zero bits.
                ++signature[signature.size() - 3];
                break;
            case Tamper::SignatureLastLineMissing:
                // Keeps three lines, dropping the global signature.
                signature = base64_encode(first_lines(signature_file, 3));
                break;
            case Tamper::TrustedCommentLineShort:
                signature = base64_encode(first_lines(signature_file, 2) + "trusted comment:\n" +
                                          signature_file.substr(first_lines(signature_file, 3).size()));
                break;
            case Tamper::KeyLineMissing:
                // Only the untrusted comment line remains.
                key_text = base64_encode(first_lines(key().public_key_file(), 1));
                break;
        }
        return verify_signature({.public_key = key_text,
                                 .signature = signature,
                                 .announced_version = c.announced,
                                 .require_signed_version = c.require_signed_version},
                                bytes_of(archive));
    }

    static const MinisignKeyPair& key() { return harlume::testing::test_key_pair(); }
    static const MinisignKeyPair& other_key() { return harlume::testing::other_key_pair(); }
};

// These build the expected errors; results are compared with them by kind and by to_string.
UpdateError signature_error(std::string text) { return UpdateError::signature(std::move(text)); }
UpdateError mismatch(std::string signed_version, std::string announced) {
    return UpdateError::signed_version_mismatch(std::move(signed_version), std::move(announced));
}

TEST_F(SignatureVerification, CasesOfTheSignatureAndItsVersion) {
    const auto legacy = SignatureAlgorithm::Legacy;
    // Only leading lowercase "v"s of the signed version are removed. The comparison is of exact
    // strings, not version order: build metadata counts, a leading space counts, and two
    // unparsable versions match when their bytes match. Only a lowercase "version" key is read,
    // and the first one wins.
    const Case cases[] = {
        {"time stamp and file fields, version not required", std::nullopt, "1.4.0", false, Tamper::None, {}},
        {"time stamp and file fields, version required", std::nullopt, "1.4.0", true, Tamper::None,
         UpdateError::signed_version_missing()},
        {"legacy signature, no version field", "timestamp:1\tfile:a.tar.gz", "1.4.0", false, Tamper::None, {}, legacy},
        {"lowercase v removed", "timestamp:1\tversion:v1.4.0", "1.4.0", true, Tamper::None, {}},
        {"several lowercase v removed", "version:vv1.4.0-rc.1", "1.4.0-rc.1", true, Tamper::None, {}, legacy},
        {"uppercase V kept", "version:V1.4.0", "1.4.0", false, Tamper::None, mismatch("V1.4.0", "1.4.0")},
        {"build metadata counts", "version:1.4.0+build7", "1.4.0", false, Tamper::None,
         mismatch("1.4.0+build7", "1.4.0")},
        {"value not trimmed", "version: 1.4.0", "1.4.0", false, Tamper::None, mismatch(" 1.4.0", "1.4.0")},
        {"empty value", "file:a\tversion:", "1.4.0", false, Tamper::None, mismatch("", "1.4.0")},
        {"older version", "version:1.3.9", "1.4.0", false, Tamper::None, mismatch("1.3.9", "1.4.0")},
        {"capital Version is no version field", "Version:1.3.0", "1.4.0", false, Tamper::None, {}},
        {"capital Version is no version field, version required", "Version:1.3.0", "1.4.0", true, Tamper::None,
         UpdateError::signed_version_missing()},
        {"first version field wins", "file:a\tversion:1.4.0\tversion:9.9.9", "1.4.0", true, Tamper::None, {}},
        {"unparsable versions with the same bytes", "version:nightly", "nightly", true, Tamper::None, {}},
        {"unparsable versions with other bytes", "version:nightly", "vnightly", true, Tamper::None,
         mismatch("nightly", "vnightly")},

        {"signed with another key", "version:1.4.0", "1.4.0", false, Tamper::SignedWithOtherKey,
         signature_error("The signature was created with a different key than the one provided")},
        {"archive changed by one byte", "version:1.4.0", "1.4.0", false, Tamper::ArchiveByteChanged,
         signature_error("The signature verification failed")},
        {"archive changed by one byte, legacy", "version:1.4.0", "1.4.0", false, Tamper::ArchiveByteChanged,
         signature_error("The signature verification failed"), legacy},
        {"signature file without its last line", std::nullopt, "1.4.0", false, Tamper::SignatureLastLineMissing,
         signature_error("Invalid encoding in minisign data")},
        {"trusted comment line too short", std::nullopt, "1.4.0", false, Tamper::TrustedCommentLineShort,
         signature_error("Invalid encoding in minisign data")},
        {"public key without its key line", std::nullopt, "1.4.0", false, Tamper::KeyLineMissing,
         signature_error("Invalid encoding in minisign data")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(c);
        if (!c.expected) {
            // to_string shows which error a case that should have verified got instead.
            EXPECT_TRUE(result.has_value()) << result.error().to_string();
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), c.expected->kind());
        EXPECT_EQ(result.error().to_string(), c.expected->to_string());
    }
}

TEST_F(SignatureVerification, TextsThatAreNotStrictBase64OrNotUtf8) {
    const struct {
        Tamper tamper;
        UpdateErrorKind kind;
    } cases[] = {
        {Tamper::KeyNotBase64, UpdateErrorKind::Base64},
        {Tamper::SignatureUnpadded, UpdateErrorKind::Base64},
        {Tamper::SignatureTrailingBits, UpdateErrorKind::Base64},
        {Tamper::KeyNotUtf8, UpdateErrorKind::SignatureText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.tamper));
        // Each of these tampers is caught while decoding, so its kind is Base64 or SignatureText,
        // never a signature failure.
        const auto result = run({"", "version:1.4.0", "1.4.0", false, c.tamper, {}});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), c.kind) << result.error().to_string();
    }
}

TEST_F(SignatureVerification, UpdateRecordGivesKeySignatureVersionAndFlag) {
    // verify_update_signature takes the public key from config.pubkey, and the signature, version
    // and require flag from the Update record.
    Update update;
    update.version = "1.4.0";
    update.signature = base64_encode(key().sign(kArchive, SignatureAlgorithm::Prehashed, "version:1.4.0"));
    update.config.pubkey = base64_encode(key().public_key_file());
    EXPECT_TRUE(verify_update_signature(update, bytes_of(kArchive)));

    // The signature still says 1.4.0, so announcing 1.4.1 is a mismatch.
    update.version = "1.4.1";
    EXPECT_EQ(verify_update_signature(update, bytes_of(kArchive)).error().kind(),
              UpdateErrorKind::SignedVersionMismatch);

    // A signature without a version field passes until the record requires one.
    update.signature = base64_encode(key().sign(kArchive, SignatureAlgorithm::Prehashed, "file:a"));
    EXPECT_TRUE(verify_update_signature(update, bytes_of(kArchive)));
    update.config.require_signed_version = true;
    EXPECT_EQ(verify_update_signature(update, bytes_of(kArchive)).error().kind(),
              UpdateErrorKind::SignedVersionMissing);
}

// libsodium's decoder alone reads any byte from 0x80 up as "/": a signature file with "é" (two such bytes) in place
// of "//" in one of its Base64 lines would verify. It is refused, as minisign refuses it.
TEST_F(SignatureVerification, NonAsciiInPlaceOfSlashesIsRefused) {
    // Signatures over other trusted comments, until one has "//" in its signature or global-signature line.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        // Each attempt signs with another trusted comment, which gives another global-signature
        // line. At roughly a 2% chance per Base64 line of holding "//", 2000 attempts are expected
        // to find one.
        std::string file = key().sign(kArchive, SignatureAlgorithm::Prehashed, "attempt:" + std::to_string(attempt));
        const auto signature_line = first_lines(file, 1).size();
        const auto comment_line = first_lines(file, 2).size();
        const auto global_line = first_lines(file, 3).size();
        auto slashes = file.find("//", signature_line);
        if (slashes >= comment_line) slashes = file.find("//", global_line);  // not in the trusted comment
        if (slashes == std::string::npos) continue;
        const std::string key_text = base64_encode(key().public_key_file());
        const std::string signature = base64_encode(file);
        const auto untampered = verify_signature({.public_key = key_text, .signature = signature,
                                                  .announced_version = "1.4.0"}, bytes_of(kArchive));
        // The untampered file must verify, so any failure after the replacement comes from the two
        // replaced bytes alone.
        ASSERT_TRUE(untampered) << untampered.error().to_string();
        // Replaces the two slashes with the two bytes of "é", each at least 0x80, so the file's
        // length stays the same.
        file.replace(slashes, 2, "\xc3\xa9");
        const std::string tampered = base64_encode(file);
        const auto result = verify_signature({.public_key = key_text, .signature = tampered,
                                              .announced_version = "1.4.0"}, bytes_of(kArchive));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), UpdateErrorKind::Signature);
        EXPECT_EQ(result.error().to_string(), "Invalid encoding in minisign data");
        return;
    }
    FAIL() << "no signature with \"//\" in its Base64 lines";
}

TEST(DecodeBase64Text, QuotesTheKeyTextThatIsNotUtf8) {
    // The decoded bytes are not valid UTF-8.
    const auto key_text = base64_encode("untrusted comment: \xc3\x28\n");
    const auto result = decode_base64_text(key_text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), UpdateErrorKind::SignatureText);
    // The error quotes the Base64 text as it was given, not its decoded bytes.
    EXPECT_TRUE(result.error().to_string().starts_with("The signature " + key_text + " could not be decoded"));

    // Valid multibyte UTF-8 comes back unchanged.
    EXPECT_EQ(decode_base64_text(base64_encode("gr\xc3\xbc\xc3\x9f")), "gr\xc3\xbc\xc3\x9f");
}

}  // namespace
}  // namespace harlume::updates::engine
