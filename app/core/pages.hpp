// Advice to the system about the whole memory pages inside a range of a buffer (Linux; elsewhere
// nothing happens): for large documents held whole, where page by page costs add up.
#pragma once

#include <cstddef>

namespace core {

// Gives the pages of [from, to) back to the system: the buffer there will not be read again.
void release_pages(const char* from, const char* to);
// Maps the pages of [from, to) in, writable, in one call (Linux 5.14 and later; refused, nothing:
// the first touch maps them one by one). Filling a fresh buffer of 360 MB took 1.0 s page by page
// here, 0.5 s after this.
void map_in_pages(char* from, char* to);

}  // namespace core
