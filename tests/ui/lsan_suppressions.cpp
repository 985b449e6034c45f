// fontconfig keeps parts of its parsed configuration for the life of the
// process (loaded on the first font lookup of Qt's font database); that is
// not a leak of ours and must not fail the sanitizer build.
//
// A window test that clicks a run into being lets the model's detached run
// thread end on its own, and the process may exit while that thread is still
// between its last step and its thread-exit handlers, which free OpenSSL's
// per-thread error state. The engine's tests, which join every thread they
// start, are where a leak of ours in libcrypto would show.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libcrypto.so\n"; }
