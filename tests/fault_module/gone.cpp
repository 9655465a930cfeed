// A library that tests delete, so that a module depending on it cannot load.
extern "C" __attribute__((visibility("default"))) int ondrel_gone_value() { return 7; }
