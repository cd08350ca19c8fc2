// What the processor offers beyond the x86-64 baseline the build assumes.
#pragma once

namespace korvant {

// Whether AVX2 code may run here; asked once. The processor's features may be asked for
// before libgcc's own constructor has read them, as a search may run from a static one.
inline bool HasAvx2() {
  static const bool available = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return available;
}

}  // namespace korvant
