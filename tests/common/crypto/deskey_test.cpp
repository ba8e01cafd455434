// The key checks are compared with OpenSSL's own (deprecated) DES helpers,
// which the stored key files were made with.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "common/crypto/deskey_p.h"

#include <openssl/des.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using Key = std::uint8_t[8];
using KeyBytes = std::array<std::uint8_t, 8>;

// Every weak and semi-weak DES key is made of these six odd-parity byte
// values, so OpenSSL's verdict over all their combinations gives the keys to
// refuse, without this test keeping a copy of the table under test.
constexpr std::uint8_t weakKeyBytes[] = {0x01, 0x0E, 0x1F, 0xE0, 0xF1, 0xFE};
constexpr int candidateCount = 6 * 6 * 6 * 6 * 6 * 6 * 6 * 6;

KeyBytes candidate(int index)
{
    KeyBytes key;
    for (std::uint8_t &byte : key) {
        byte = weakKeyBytes[index % 6];
        index /= 6;
    }
    return key;
}

bool openSslCallsWeak(const std::uint8_t *key)
{
    DES_cblock block;
    std::memcpy(block, key, 8);
    return DES_is_weak_key(&block) == 1;
}

const std::vector<KeyBytes> &openSslWeakKeys()
{
    static const std::vector<KeyBytes> keys = [] {
        std::vector<KeyBytes> found;
        for (int i = 0; i < candidateCount; ++i) {
            const KeyBytes key = candidate(i);
            if (openSslCallsWeak(key.data()))
                found.push_back(key);
        }
        return found;
    }();
    return keys;
}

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

TEST(DesKeyWeakness, MatchesOpenSslOverEveryCombinationOfWeakKeyBytes)
{
    // Four weak and twelve semi-weak keys are published.
    ASSERT_EQ(openSslWeakKeys().size(), 16u);
    int disagreements = 0;
    for (int i = 0; i < candidateCount; ++i) {
        const KeyBytes key = candidate(i);
        if (vrk::deskey::isWeak(key.data()) != openSslCallsWeak(key.data()) && ++disagreements <= 5)
            ADD_FAILURE() << "candidate " << i;
    }
    EXPECT_EQ(disagreements, 0);
}

TEST(DesKeyWeakness, RefusesWeakAndSemiWeakKeysWhateverTheirParityBits)
{
    for (const KeyBytes &weak : openSslWeakKeys()) {
        EXPECT_TRUE(vrk::deskey::isWeak(weak.data()));

        // Parity bits do not take part in the cipher, so they must not hide a weak key.
        Key flipped;
        for (int i = 0; i < 8; ++i)
            flipped[i] = weak[i] ^ 0x01;
        EXPECT_TRUE(vrk::deskey::isWeak(flipped));
    }
}

TEST(DesKeyWeakness, AcceptsNearMissesThatOpenSslAccepts)
{
    for (const KeyBytes &weak : openSslWeakKeys()) {
        for (int byte = 0; byte < 8; ++byte) {
            Key key;
            std::memcpy(key, weak.data(), 8);
            key[byte] ^= 0x02; // a key bit, not the parity bit
            vrk::deskey::setOddParity(key);
            EXPECT_EQ(openSslCallsWeak(key), vrk::deskey::isWeak(key));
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
