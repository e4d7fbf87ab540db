#include "base/minisign/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64/base64.h"
#include "tests/support/minisign_fixture.h"

namespace {

using harlume::testing::base64_encode;
using harlume::testing::MinisignKeyPair;
using harlume::testing::SignatureAlgorithm;
using minisign::ErrorKind;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines, std::string_view ending = "\n") {
    std::string text;
    for (const auto& line : lines) text += line + std::string(ending);
    return text;
}

// The file text with line `index` given by `change` (applied to the old line).
std::string with_line(const std::string& text, std::size_t index,
                      const std::function<std::string(std::string)>& change) {
    auto lines = lines_of(text);
    lines.at(index) = change(lines.at(index));
    return join_lines(lines);
}

// The Base64 line with its decoded bytes given by `change`.
std::function<std::string(std::string)> record_changed(const std::function<void(std::string&)>& change) {
    return [change](std::string line) {
        const auto decoded = base64::decode(line);
        std::string record(decoded->begin(), decoded->end());
        change(record);
        return base64_encode(record);
    };
}

std::function<std::string(std::string)> replaced_by(std::string replacement) {
    return [replacement](std::string) { return replacement; };
}

class Minisign : public testing::Test {
protected:
    static std::optional<ErrorKind> check(const std::string& public_key_file, const std::string& signature_file,
                                          std::string_view data) {
        const auto key = minisign::parse_public_key(public_key_file);
        if (!key) return key.error().kind;
        const auto signature = minisign::parse_signature(signature_file);
        if (!signature) return signature.error().kind;
        const auto verified = minisign::verify(*key, *signature, bytes_of(data));
        if (!verified) return verified.error().kind;
        return std::nullopt;
    }

    static const MinisignKeyPair& key() { return harlume::testing::test_key_pair(); }
    static const MinisignKeyPair& other_key() { return harlume::testing::other_key_pair(); }
};

constexpr std::string_view kData = "the archive\n\x00\xff bytes";

TEST_F(Minisign, VerifiesSignaturesOfBothAlgorithmsAndKeepsTheTrustedComment) {
    const std::string comment = "timestamp:1700000000\tfile:archive.tar.gz\tversion:1.4.0";
    for (const auto algorithm : {SignatureAlgorithm::Legacy, SignatureAlgorithm::Prehashed}) {
        for (const std::string_view data : {kData, std::string_view{}}) {
            SCOPED_TRACE(testing::Message() << "prehashed: " << (algorithm == SignatureAlgorithm::Prehashed)
                                            << ", size " << data.size());
            const auto signature_file = key().sign(data, algorithm, comment);
            EXPECT_EQ(check(key().public_key_file(), signature_file, data), std::nullopt);

            const auto signature = minisign::parse_signature(signature_file);
            ASSERT_TRUE(signature);
            EXPECT_EQ(signature->trusted_comment, comment);
            EXPECT_EQ(signature->algorithm, algorithm == SignatureAlgorithm::Legacy ? minisign::Algorithm::Legacy
                                                                                    : minisign::Algorithm::Prehashed);
            // Files written with CRLF line ends read the same.
            EXPECT_EQ(check(join_lines(lines_of(key().public_key_file()), "\r\n"),
                            join_lines(lines_of(signature_file), "\r\n"), data),
                      std::nullopt);
        }
    }
}

TEST_F(Minisign, RefusesBrokenTamperedAndForeignSignatures) {
    const auto& key_file = key().public_key_file();
    const auto legacy = key().sign(kData, SignatureAlgorithm::Legacy, "a comment");
    const auto prehashed = key().sign(kData, SignatureAlgorithm::Prehashed, "a comment");
    const auto other_comment = key().sign(kData, SignatureAlgorithm::Legacy, "another comment");
    auto first_three_lines = lines_of(legacy);
    first_three_lines.pop_back();
    std::string changed_data(kData);
    changed_data[3] ^= 1;

    struct Case {
        std::string name;
        std::string key_file;
        std::string signature_file;
        std::string data;
        std::optional<ErrorKind> expected;
    };
    const auto set_algorithm = [](std::string letters) {
        return record_changed([letters](std::string& record) { record.replace(0, 2, letters); });
    };
    const auto truncate_record = record_changed([](std::string& record) { record.pop_back(); });
    const Case cases[] = {
        {"pre-hashed signature", key_file, prehashed, std::string(kData), std::nullopt},
        {"key record says ED", with_line(key_file, 1, set_algorithm("ED")), legacy, std::string(kData),
         std::nullopt},

        {"one byte of the data changed, legacy", key_file, legacy, changed_data, ErrorKind::VerificationFailed},
        {"one byte of the data changed, pre-hashed", key_file, prehashed, changed_data,
         ErrorKind::VerificationFailed},
        {"trusted comment changed", key_file, with_line(legacy, 2, replaced_by("trusted comment: another comment")),
         std::string(kData), ErrorKind::VerificationFailed},
        {"global signature of another comment", key_file,
         with_line(legacy, 3, replaced_by(lines_of(other_comment)[3])), std::string(kData),
         ErrorKind::VerificationFailed},
        {"algorithm letters swapped for the other algorithm", key_file, with_line(legacy, 1, set_algorithm("ED")),
         std::string(kData), ErrorKind::VerificationFailed},
        {"signed with another key", key_file, other_key().sign(kData, SignatureAlgorithm::Legacy), std::string(kData),
         ErrorKind::KeyIdMismatch},
        {"another key with the signature's key id",
         with_line(other_key().public_key_file(), 1,
                   record_changed([&](std::string& record) {
                       const auto own = base64::decode(lines_of(key_file)[1]);
                       std::copy_n(own->begin() + 2, 8, record.begin() + 2);
                   })),
         legacy, std::string(kData), ErrorKind::VerificationFailed},

        {"signature algorithm eD", key_file, with_line(legacy, 1, set_algorithm("eD")), std::string(kData),
         ErrorKind::UnsupportedAlgorithm},
        {"signature algorithm Ex", key_file, with_line(legacy, 1, set_algorithm("Ex")), std::string(kData),
         ErrorKind::UnsupportedAlgorithm},
        {"key algorithm Ex", with_line(key_file, 1, set_algorithm("Ex")), legacy, std::string(kData),
         ErrorKind::UnsupportedAlgorithm},

        {"key file of one line", lines_of(key_file)[0] + "\n", legacy, std::string(kData),
         ErrorKind::InvalidEncoding},
        {"key record one byte short", with_line(key_file, 1, truncate_record), legacy, std::string(kData),
         ErrorKind::InvalidEncoding},
        {"key line not Base64", with_line(key_file, 1, [](std::string line) { return line + "!"; }), legacy,
         std::string(kData), ErrorKind::InvalidEncoding},
        {"signature file of three lines", key_file, join_lines(first_three_lines),
         std::string(kData), ErrorKind::InvalidEncoding},
        {"signature record one byte short", key_file, with_line(legacy, 1, truncate_record), std::string(kData),
         ErrorKind::InvalidEncoding},
        {"trusted comment line without its blank", key_file, with_line(legacy, 2, replaced_by("trusted comment:")),
         std::string(kData), ErrorKind::InvalidEncoding},
        {"untrusted comment in place of the trusted one", key_file,
         with_line(legacy, 2, replaced_by("untrusted comment: a comment")), std::string(kData),
         ErrorKind::InvalidEncoding},
        {"global signature one byte short", key_file, with_line(legacy, 3, truncate_record), std::string(kData),
         ErrorKind::InvalidEncoding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.key_file, c.signature_file, c.data), c.expected);
    }
}

// A digest made piece by piece stands in for the data of a pre-hashed signature; a legacy signature reads the data.
TEST_F(Minisign, VerifiesAgainstADigestMadeInPieces) {
    const auto key_record = minisign::parse_public_key(key().public_key_file());
    ASSERT_TRUE(key_record);
    const auto digest_of = [](std::string_view data, std::size_t piece) {
        minisign::Hasher hasher;
        for (std::size_t at = 0; at < data.size(); at += piece) hasher.update(bytes_of(data.substr(at, piece)));
        return hasher.finish();
    };
    std::string other(kData);
    other.back() ^= 1;
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, kData.size()}) {
        SCOPED_TRACE(piece);
        const auto prehashed = minisign::parse_signature(key().sign(kData, SignatureAlgorithm::Prehashed));
        ASSERT_TRUE(prehashed);
        EXPECT_TRUE(minisign::verify(*key_record, *prehashed, {}, digest_of(kData, piece)));
        const auto refused = minisign::verify(*key_record, *prehashed, bytes_of(kData), digest_of(other, piece));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::VerificationFailed);

        // A legacy signature's own digest (the hash of R, the key and the data) stands in for the data too; a digest
        // of another kind, or made for another signature, is not used: the data is read.
        const auto legacy = minisign::parse_signature(key().sign(kData, SignatureAlgorithm::Legacy));
        const auto another = minisign::parse_signature(key().sign(other, SignatureAlgorithm::Legacy));
        ASSERT_TRUE(legacy && another);
        const auto legacy_digest_of = [&](const minisign::Signature& signature, std::string_view data) {
            minisign::Hasher hasher(*key_record, signature);
            for (std::size_t at = 0; at < data.size(); at += piece) hasher.update(bytes_of(data.substr(at, piece)));
            return hasher.finish();
        };
        EXPECT_TRUE(minisign::verify(*key_record, *legacy, {}, legacy_digest_of(*legacy, kData)));
        const auto changed = minisign::verify(*key_record, *legacy, bytes_of(kData), legacy_digest_of(*legacy, other));
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error().kind, ErrorKind::VerificationFailed);
        EXPECT_TRUE(minisign::verify(*key_record, *legacy, bytes_of(kData), legacy_digest_of(*another, kData)));
        EXPECT_FALSE(minisign::verify(*key_record, *legacy, {}, legacy_digest_of(*another, kData)));
        EXPECT_TRUE(minisign::verify(*key_record, *legacy, bytes_of(kData), digest_of(other, piece)));
        EXPECT_FALSE(minisign::verify(*key_record, *legacy, bytes_of(other), digest_of(kData, piece)));
    }
    // The digest of no bytes at all.
    const auto empty = minisign::parse_signature(key().sign("", SignatureAlgorithm::Prehashed));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(minisign::verify(*key_record, *empty, {}, minisign::Hasher().finish()));
}

// A legacy signature checked from its hash decides as libsodium's check over the data does, for good signatures
// and for ones changed where a forger would change them: R, S, S past the group order, the points of small order.
TEST(MinisignLegacyDigest, DecidesAsTheCheckOverTheData) {
    ASSERT_GE(sodium_init(), 0);
    // S + L, the group order, as little-endian numbers (S < L, so it fits in 32 bytes).
    const auto plus_order = [](std::uint8_t* s) {
        constexpr std::array<std::uint8_t, 32> order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                        0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0x10};
        unsigned carry = 0;
        for (std::size_t i = 0; i < order.size(); ++i) {
            carry += s[i] + order[i];
            s[i] = static_cast<std::uint8_t>(carry);
            carry >>= 8;
        }
    };
    const struct {
        std::string name;
        std::function<void(std::array<std::uint8_t, 64>&, std::string&)> change;
        bool valid;
    } cases[] = {
        {"as signed", [](auto&, auto&) {}, true},
        {"data changed", [](auto&, std::string& data) { data[3] ^= 0x20; }, false},
        {"bit of R changed", [](auto& signature, auto&) { signature[5] ^= 1; }, false},
        {"bit of S changed", [](auto& signature, auto&) { signature[40] ^= 1; }, false},
        {"S plus the group order", [&](auto& signature, auto&) { plus_order(signature.data() + 32); }, false},
        {"R the neutral point", [](auto& signature, auto&) {
             std::fill_n(signature.begin(), 32, 0);
             signature[0] = 1;
         }, false},
        {"S zero", [](auto& signature, auto&) { std::fill_n(signature.begin() + 32, 32, 0); }, false},
    };
    for (int round = 0; round < 8; ++round) {
        std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
        std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
        crypto_sign_keypair(public_key.data(), secret_key.data());
        const std::string signed_data = "archive of round " + std::to_string(round) + std::string(round * 37, 'x');
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + ", round " + std::to_string(round));
            minisign::Signature signature{.algorithm = minisign::Algorithm::Legacy, .trusted_comment = "comment"};
            crypto_sign_detached(signature.signature.data(), nullptr, bytes_of(signed_data).data(), signed_data.size(),
                                 secret_key.data());
            std::string data = signed_data;
            c.change(signature.signature, data);
            // The global signature is made over the changed signature, so that only the data's check decides.
            std::string global(signature.signature.begin(), signature.signature.end());
            global += signature.trusted_comment;
            crypto_sign_detached(signature.global_signature.data(), nullptr, bytes_of(global).data(), global.size(),
                                 secret_key.data());
            const minisign::PublicKey key{.key = public_key};

            minisign::Hasher hasher(key, signature);
            hasher.update(bytes_of(data));
            const bool from_data = minisign::verify(key, signature, bytes_of(data)).has_value();
            const bool from_digest = minisign::verify(key, signature, {}, hasher.finish()).has_value();
            EXPECT_EQ(from_data, c.valid);
            EXPECT_EQ(from_digest, from_data);
        }
    }
}

TEST(MinisignError, TextsOfTheKinds) {
    EXPECT_EQ(minisign::Error{ErrorKind::InvalidEncoding}.text(), "Invalid encoding in minisign data");
    EXPECT_EQ(minisign::Error{ErrorKind::UnsupportedAlgorithm}.text(),
              "This signature algorithm is not supported by this implementation");
    EXPECT_EQ(minisign::Error{ErrorKind::KeyIdMismatch}.text(),
              "The signature was created with a different key than the one provided");
    EXPECT_EQ(minisign::Error{ErrorKind::VerificationFailed}.text(), "The signature verification failed");
}

}  // namespace
