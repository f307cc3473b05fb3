// Compiled into the portable prebuild only. GCC 12's containers call this
// libstdc++ function, which only libstdc++ from GCC 11 on exports; defined
// here (hidden, like everything in the module), the module loads with the
// libstdc++ of older systems too.
#include <new>

namespace std {
[[noreturn]] void __throw_bad_array_new_length() { throw std::bad_array_new_length(); }
}  // namespace std
