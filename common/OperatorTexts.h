// Operator texts that more than one part of the gateway sends. They are the
// system's own, byte for byte, in code page 1251; they are compiled in one
// place so that no includer's character set can change them. Send them as a
// "%s" argument.
#pragma once

namespace quillon {

// On the error channel when memory runs out, with no line end of its own.
extern const char kOutOfMemoryText[];

}  // namespace quillon
