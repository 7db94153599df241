// Under LeakSanitizer: psqlODBC keeps a few bytes of every connect it makes
// with UseDeclareFetch and never frees them. They are the driver's, not the
// session's, so they are left out of the leak report of the test programs.
extern "C" const char* __lsan_default_suppressions() { return "leak:psqlodbca.so\nleak:psqlodbcw.so\n"; }
