// Internal to the access-check component: the seams as the token service uses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ovix_access {

int64_t nowSeconds();
bool randomBytes(unsigned char* out, std::size_t n);

// Lower-case hexadecimal of `n` bytes; and back, false unless `hex` is exactly 2 * n lower-case
// hexadecimal digits.
std::string toHex(const unsigned char* bytes, std::size_t n);
bool fromHex(const std::string& hex, unsigned char* bytes, std::size_t n);

}  // namespace ovix_access
