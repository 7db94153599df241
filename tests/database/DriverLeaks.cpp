// Under LeakSanitizer: the ODBC drivers keep what they allocate on connect
// (psqlODBC a few bytes of every connect with UseDeclareFetch) and never free
// it. That is the drivers', not the session's, so it is left out of the leak
// report of the test programs, by the suppressions every test uses.
#include "LsanSuppressions.h"

extern "C" const char* __lsan_default_suppressions() { return kLsanSuppressions; }
