#pragma once
// Single-DES key checks that OpenSSL 3 only offers through deprecated calls.
// Not part of the public interface; the tests use it to compare against
// OpenSSL's own tables.

#include <cstdint>

namespace vrk {
namespace deskey {

constexpr int Length = 8;

// Sets the lowest bit of every byte so that each byte has an odd number of
// set bits.
void setOddParity(std::uint8_t *key);
bool hasOddParity(const std::uint8_t *key);

// True for the 4 weak and 12 semi-weak DES keys (parity bits ignored).
bool isWeak(const std::uint8_t *key);

// A random key with odd parity that is not weak; false when the random
// generator fails (the key is then left all zero).
bool makeRandom(std::uint8_t *key);

} // namespace deskey
} // namespace vrk
