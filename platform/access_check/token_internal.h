// Internal to the access-check component: the seams as the token service uses them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovix_access {

int64_t nowSeconds();
bool randomBytes(unsigned char* out, std::size_t n);

}  // namespace ovix_access
