// The POSIX calls that shared tests make, in their Windows form.
#pragma once

#include <cstdlib>

inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
