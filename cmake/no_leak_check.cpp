// Linked into the window processes of an AddressSanitizer build only (see Sanitizers.cmake): GTK, GLib and
// WebKit keep allocations until the process ends by design, which LeakSanitizer would report at every exit.
// ASAN_OPTIONS in the environment still overrides this default.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
