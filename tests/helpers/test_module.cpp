// A module for the tests of loading code from memory: one entry point with a known answer.

extern "C" __attribute__((visibility("default"))) int dv_test_module_answer() { return 42; }
