/*
 * Narrows a byte range to whole 4096-byte pages and passes madvise a hint for them; where the
 * needed constant is missing, the call does nothing.
 */
#include "app/core/pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace core {

namespace {

// madvise over the whole pages inside [from, to).
[[maybe_unused]] void advise_whole_pages(const char* from, const char* to, int advice) {
  constexpr std::uintptr_t PAGE = 4096;
  // The start rounds up and the end down, sparing pages shared with neighbouring bytes: [5000,
  // 13000) becomes [8192, 12288).
  const auto a = (reinterpret_cast<std::uintptr_t>(from) + PAGE - 1) & ~(PAGE - 1);
  const auto b = reinterpret_cast<std::uintptr_t>(to) & ~(PAGE - 1);
  if (b > a) (void)::madvise(reinterpret_cast<void*>(a), b - a, advice);
}

}  // namespace

void release_pages(const char* from, const char* to) {
#if defined(__linux__) && defined(MADV_DONTNEED)
  advise_whole_pages(from, to, MADV_DONTNEED);
#else
  (void)from;
  (void)to;
#endif
}

void map_in_pages(char* from, char* to) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  advise_whole_pages(from, to, MADV_POPULATE_WRITE);
#else
  (void)from;
  (void)to;
#endif
}

}  // namespace core
