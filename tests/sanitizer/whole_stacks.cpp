// Linked into a test under AddressSanitizer where a library's leak at load must be told from
// ours: allocations record their whole stack, through libraries built without frame pointers.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
