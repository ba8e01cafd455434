// The key checks are compared with OpenSSL's own (deprecated) DES helpers,
// which the stored key files were made with.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "common/crypto/deskey_p.h"

#include <openssl/des.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

using Key = std::uint8_t[8];

// The published weak and semi-weak DES keys.
const std::uint8_t publishedWeakKeys[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
    {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE},
    {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1},
    {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1},
    {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE},
    {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E},
    {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE},
    {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

TEST(DesKeyParity, MatchesOpenSslForEveryByteValue)
{
    for (int value = 0; value < 256; ++value) {
        Key ours;
        DES_cblock theirs;
        std::memset(ours, value, 8);
        std::memset(theirs, value, 8);
        const bool wasOdd = DES_check_key_parity(&theirs) == 1;
        EXPECT_EQ(vrk::deskey::hasOddParity(ours), wasOdd) << "byte " << value;

        vrk::deskey::setOddParity(ours);
        DES_set_odd_parity(&theirs);
        EXPECT_EQ(0, std::memcmp(ours, theirs, 8)) << "byte " << value;
        EXPECT_TRUE(vrk::deskey::hasOddParity(ours));
    }
}

TEST(DesKeyWeakness, RefusesPublishedWeakAndSemiWeakKeys)
{
    for (const auto &weak : publishedWeakKeys) {
        DES_cblock block;
        std::memcpy(block, weak, 8);
        ASSERT_EQ(1, DES_is_weak_key(&block));
        EXPECT_TRUE(vrk::deskey::isWeak(weak));

        // Parity bits do not take part in the cipher, so they must not hide a weak key.
        Key flipped;
        for (int i = 0; i < 8; ++i)
            flipped[i] = weak[i] ^ 0x01;
        EXPECT_TRUE(vrk::deskey::isWeak(flipped));
    }
}

TEST(DesKeyWeakness, AcceptsNearMissesThatOpenSslAccepts)
{
    for (const auto &weak : publishedWeakKeys) {
        for (int byte = 0; byte < 8; ++byte) {
            Key key;
            std::memcpy(key, weak, 8);
            key[byte] ^= 0x02; // a key bit, not the parity bit
            vrk::deskey::setOddParity(key);
            DES_cblock block;
            std::memcpy(block, key, 8);
            EXPECT_EQ(DES_is_weak_key(&block) == 1, vrk::deskey::isWeak(key));
            EXPECT_FALSE(vrk::deskey::isWeak(key));
        }
    }
}

TEST(DesKeyRandom, GivesDistinctUsableKeys)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        Key key;
        ASSERT_TRUE(vrk::deskey::makeRandom(key));
        EXPECT_TRUE(vrk::deskey::hasOddParity(key));
        EXPECT_FALSE(vrk::deskey::isWeak(key));
        DES_cblock block;
        std::memcpy(block, key, 8);
        DES_key_schedule schedule;
        EXPECT_EQ(0, DES_set_key_checked(&block, &schedule));
        seen.insert(std::string(reinterpret_cast<const char *>(key), 8));
    }
    EXPECT_EQ(64u, seen.size());
}

} // namespace
