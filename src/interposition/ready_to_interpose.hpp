#pragma once

namespace kelvorine {

// 0 while the library is loading, 1 once its load-time constructor has run. While it is 0 every
// allocation replacement calls the real function and does nothing else (the dynamic loader and
// libc allocate before our statics exist). Written once, by the constructor, after the next
// allocator is resolved: at 1 every function of NEXT is set.
extern volatile unsigned char READY_TO_INTERPOSE __attribute__((visibility("hidden")));

}  // namespace kelvorine
