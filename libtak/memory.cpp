/*
 * Allocates and frees every buffer the library hands out, using calloc and free.
 */
#include <cstdlib>

#include "tak.h"

extern "C" {

TAK_API void* TAK_Alloc(int size) {
  // A negative size would wrap to a huge size_t, so it gives NULL.
  if (size < 0) return nullptr;
  return std::calloc(static_cast<size_t>(size), 1);
}

TAK_API void TAK_Free(void* block) { std::free(block); }

}  // extern "C"
