#pragma once
// Bytes from the kernel's random generator, for secrets that nothing weaker
// may produce (tokens that let a connection act as a trusted peer).
//
//   unsigned char token[32];
//   if (!vrk::platform::drawSystemRandom(token, sizeof token))
//       throw vrk::Exception(...);
//
// Thread safety: stateless; any thread may call.

#include <cstddef>

namespace vrk::platform {

// Fills all size bytes; false when the generator would not give them.
// Blocks only until the kernel's pool is first ready, early at boot.
bool drawSystemRandom(void *buffer, std::size_t size);

} // namespace vrk::platform
