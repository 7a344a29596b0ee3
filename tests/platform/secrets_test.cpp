/*
 * Tests of the secrets functions. GenerateRandomPassword is checked for length, alphabet, an even
 * spread of characters, and that two draws differ. ProtectPassword and UnprotectPassword are
 * round-tripped against machine identity files written into a temporary folder. UnprotectPassword
 * must give nullopt for another identity, for altered, shortened or foreign text, and for a
 * missing identity file, where ProtectPassword throws instead. BcryptHash is checked against fixed
 * vectors and must give an empty text for a cost or salt it refuses.
 */
#include "Secrets.h"
#include "TempDir.h"

#include <array>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>

namespace qv::platform {
namespace {

// Every test below checks characters against the same alphabet that GenerateRandomPassword draws
// from.
constexpr std::string_view Alphabet = PasswordAlphabet;

TEST(GenerateRandomPassword, TenCharactersOfTheAlphabetOnly) {
    // A thousand draws make it unlikely that a character outside the alphabet, or a wrong length,
    // slips through by chance.
    for (int i = 0; i < 1000; ++i) {
        const std::string password = GenerateRandomPassword();
        ASSERT_EQ(password.size(), 10u);
        for (char c : password)
            ASSERT_NE(Alphabet.find(c), std::string_view::npos) << "'" << c << "' in " << password;
    }
}

TEST(GenerateRandomPassword, EveryCharacterEquallyLikely) {
    // 67000 passwords: each character is expected 10000 times (standard deviation about 100). Reducing a byte
    // modulo 67 without rejection would draw the first 55 characters 4/3 as often as the others; the bound
    // below is about nine standard deviations from a fair draw, so it never fails by chance.
    std::array<int, 256> counts{};
    for (int i = 0; i < 67000; ++i)
        for (char c : GenerateRandomPassword())
            ++counts[static_cast<unsigned char>(c)];
    // least starts far above any possible count, so the first alphabet character always replaces
    // it.
    int least = 1 << 30, most = 0;
    for (char c : Alphabet) {
        least = std::min(least, counts[static_cast<unsigned char>(c)]);
        most = std::max(most, counts[static_cast<unsigned char>(c)]);
    }
    // A zero count means one character of the alphabet can never come out.
    EXPECT_GT(least, 0) << "a character of the alphabet never drawn";
    // With counts near 10000 the bound is least * 1.2, for example least 9900 allows most up to
    // 11879; integer division rounds the bound down.
    EXPECT_LT(most, least * 12 / 10) << "least " << least << ", most " << most;
}

// A repeat of two independent ten-character draws is too unlikely to fail this test by chance.
TEST(GenerateRandomPassword, PasswordsDiffer) {
    EXPECT_NE(GenerateRandomPassword(), GenerateRandomPassword());
}

// Each test gets a fresh temporary folder with two identity files of different content, so one
// test can protect with one identity and unprotect with the other.
class ProtectPasswordTest : public ::testing::Test {
protected:
    void SetUp() override {
        MachineId = (Dir.Path / "machine-id").string();
        OtherMachineId = (Dir.Path / "other-machine-id").string();
        WriteFile(MachineId, "6f1c0a8e9b2d4c7f8a3e5d1b0c9f2e4a\n");
        WriteFile(OtherMachineId, "0b7e2d9c4a1f8e3d6c5b2a9f8e7d6c5b\n");
    }
    TTempDir Dir;
    std::string MachineId, OtherMachineId;
};

// The texts cover empty, punctuation, characters that look like configuration syntax, non-ASCII
// UTF-8 and a long input.
TEST_F(ProtectPasswordTest, RoundTrip) {
    for (const std::string& clear : std::initializer_list<std::string>{
             "", "Ab3$x!9@qZ", "with blanks and = ; [x]", "pässwört ✓", std::string(500, 'k')}) {
        const std::string stored = ProtectPassword(clear, MachineId);
        EXPECT_TRUE(stored.starts_with("qvp1:")) << stored;
        // Searching for an empty string would match at position 0, so for the empty clear text a
        // control byte is looked for instead.
        EXPECT_EQ(stored.find(clear.empty() ? "\x01" : clear), std::string::npos) << "clear text visible";
        EXPECT_EQ(UnprotectPassword(stored, MachineId), clear);
    }
}

TEST_F(ProtectPasswordTest, FreshNonceEachTime) {
    EXPECT_NE(ProtectPassword("same", MachineId), ProtectPassword("same", MachineId));
}

TEST_F(ProtectPasswordTest, AnotherMachineCannotUnprotect) {
    EXPECT_EQ(UnprotectPassword(ProtectPassword("secret", MachineId), OtherMachineId), std::nullopt);
}

TEST_F(ProtectPasswordTest, TamperedTextIsNotUnprotected) {
    const std::string stored = ProtectPassword("secret password", MachineId);
    // Flip one base64 character in the nonce, the ciphertext and the tag in turn.
    for (std::size_t at : {std::size_t(6), std::size_t(5 + 20), stored.size() - 3}) {
        // Positions 6 and 25 lie past the five-character "qvp1:" prefix, and size - 3 lies near
        // the end of the text; writing 'A', or 'B' where 'A' already stands, guarantees that each
        // copy differs from the original at exactly one place.
        std::string tampered = stored;
        tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
        EXPECT_EQ(UnprotectPassword(tampered, MachineId), std::nullopt) << "changed at " << at;
    }
    // Removing four characters drops one whole base64 group, so the text still decodes but is
    // shorter than what was protected.
    EXPECT_EQ(UnprotectPassword(stored.substr(0, stored.size() - 4), MachineId), std::nullopt) << "cut short";
}

// Each text is empty, lacks the prefix, has the prefix in the wrong case, holds characters outside
// base64, or is too short or not produced by ProtectPassword; each must give nullopt, not an
// exception.
TEST_F(ProtectPasswordTest, TextsNotInTheProtectedForm) {
    for (const std::string& text :
         std::initializer_list<std::string>{"", "plain password", "qvp1:", "qvp1:not base64!", "qvp1:AAAA",
                                            "QVP1:AAAAAAAA", "qvp1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})
        EXPECT_EQ(UnprotectPassword(text, MachineId), std::nullopt) << text;
}

// The two functions differ on a missing identity file: protecting throws, while unprotecting
// reports nullopt like any other failure.
TEST_F(ProtectPasswordTest, NoMachineIdentity) {
    const std::string missing = (Dir.Path / "missing").string();
    EXPECT_THROW(ProtectPassword("secret", missing), std::runtime_error);
    EXPECT_EQ(UnprotectPassword(ProtectPassword("secret", MachineId), missing), std::nullopt);
}

struct TBcryptCase {
    const char* Password;
    int Cost;
    const char* Salt;
    // An empty Hash makes the test expect BcryptHash to return an empty string.
    const char* Hash; // empty: refused
};

class BcryptHashTest : public ::testing::TestWithParam<TBcryptCase> {};

TEST_P(BcryptHashTest, Answer) {
    const TBcryptCase& c = GetParam();
    EXPECT_EQ(BcryptHash(c.Password, c.Cost, c.Salt), c.Hash);
}

// The refused cases probe the bounds of bcrypt's cost range of 4 to 31 (3, 32 and -1), a salt one
// character short and one character long of 22, a character outside bcrypt's base64 alphabet, and
// an empty salt.
INSTANTIATE_TEST_SUITE_P(
    Vectors, BcryptHashTest,
    ::testing::Values(
        // Published vectors of the bcrypt family, the same in the "$2b$" form for short passwords.
        TBcryptCase{"U*U", 5, "CCCCCCCCCCCCCCCCCCCCC.",
                    "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
        TBcryptCase{"", 6, "DCq7YPn5Rq63x1Lad4cll.",
                    "$2b$06$DCq7YPn5Rq63x1Lad4cll.TV4S6ytwfsfvkgY8jIucDrjc8deX1s."},
        TBcryptCase{"0123456789", 4, "abcdefghijklmnopqrstuu",
                    "$2b$04$abcdefghijklmnopqrstuukG4M1S/hTEKb0Kygzz8Ksp5uVuMC3.S"},
        // Refused: cost out of bcrypt's range, a salt of the wrong length or with characters outside its
        // alphabet.
        TBcryptCase{"x", 3, "abcdefghijklmnopqrstuu", ""}, TBcryptCase{"x", 32, "abcdefghijklmnopqrstuu", ""},
        TBcryptCase{"x", -1, "abcdefghijklmnopqrstuu", ""}, TBcryptCase{"x", 4, "abcdefghijklmnopqrstu", ""},
        TBcryptCase{"x", 4, "abcdefghijklmnopqrstuuu", ""}, TBcryptCase{"x", 4, "abcdefghij*lmnopqrstuu", ""},
        TBcryptCase{"x", 4, "", ""}));

} // namespace
} // namespace qv::platform
