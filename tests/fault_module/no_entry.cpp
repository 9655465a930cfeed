// A shared library that loads but offers no PKCS#11 entry point.
extern "C" __attribute__((visibility("default"))) int ondrel_not_a_token() { return 0; }
