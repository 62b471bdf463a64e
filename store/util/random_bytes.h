// Bytes from the kernel's random source, for names and keys nobody may guess.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills out[0..n): getrandom, and the C++ library's random_device for what
// getrandom does not give.
void RandomBytes(uint8_t* out, size_t n);
