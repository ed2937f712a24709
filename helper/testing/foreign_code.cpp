// Stands in for injected code (LD_PRELOAD, dlopen): the helper may judge only the file it
// comes from, so it does nothing at all.
extern "C" int veltraneForeignCode() { return 1; }
