// Linked into the asan build of test programs that run GLib, GIO, GTK or libsecret code.
// Those libraries keep no frame pointers, so only the slow unwinder, reading their unwind
// tables, puts their functions into an allocation's stack, where the LeakSanitizer
// suppressions (cmake/lsan.supp) name them. Elsewhere it stays off: coroutine-heavy tests
// run many times slower with it, slow enough to miss their deadlines.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
