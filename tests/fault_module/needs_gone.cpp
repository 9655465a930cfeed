// A library whose dependency (libondrel_gone.so, found beside it) a test can take away.
extern "C" int ondrel_gone_value();
extern "C" __attribute__((visibility("default"))) int ondrel_needs_gone() { return ondrel_gone_value(); }
