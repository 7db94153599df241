/*
 * Holds one text; the included extern declaration gives the constant external linkage.
 */
#include "common/OperatorTexts.h"

namespace quillon {

const char kOutOfMemoryText[] = "Не хватает памяти для исполнения функции";

}  // namespace quillon
