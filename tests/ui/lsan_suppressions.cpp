// fontconfig keeps parts of its parsed configuration for the life of the
// process (loaded on the first font lookup of Qt's font database); that is
// not a leak of ours and must not fail the sanitizer build.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
