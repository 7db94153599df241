#include "gateway/ExportedTexts.h"

// Code page 1251, NUL bytes to the end of each buffer.
extern "C" {
__attribute__((visibility("default"), used)) char lpszServerTraceName[260] = "<ODBC>";
__attribute__((visibility("default"), used)) char lpszServerTypeString[260] = "Шлюз MERID<->ODBC";
}
