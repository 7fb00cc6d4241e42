// A shared object that loads fine but exports no compiler entry.
extern "C" __attribute__((visibility("default"))) int KestrelSomethingElse() { return 7; }
