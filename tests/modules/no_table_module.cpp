// A shared library in the modules directory that is not a module: it has
// no GetAPITable. The host must log it and go on.
extern "C" __attribute__((visibility("default"))) int NotAModule(void) { return 1; }
