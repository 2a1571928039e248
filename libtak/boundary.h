#pragma once
// Helpers every export uses at the C boundary: nothing may be thrown across it, and every
// buffer handed out comes from TAK_Alloc.
#include <climits>
#include <cstring>
#include <string_view>

#include "tak.h"

namespace tessel::tak {

// Runs body; an exception (the standard library throws only on allocation failure here)
// becomes onError instead of crossing into the caller.
template <class R, class F>
R NoThrow(R onError, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return onError;
  }
}

// Deleter for handles of C libraries: std::unique_ptr<BIO, FreeWith<BIO_free>>.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* handle) const {
    Free(handle);
  }
};

// A TAK_Alloc copy of text with its terminator; nullptr when it cannot be allocated.
template <class C>
C* CopyOut(std::basic_string_view<C> text) {
  if (text.size() >= static_cast<size_t>(INT_MAX) / sizeof(C)) return nullptr;
  auto* out = static_cast<C*>(TAK_Alloc(static_cast<int>((text.size() + 1) * sizeof(C))));
  if (out != nullptr && !text.empty()) std::memcpy(out, text.data(), text.size() * sizeof(C));
  return out;
}

}  // namespace tessel::tak
