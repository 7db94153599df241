// The TM server wire protocol, version 1, shared by the rexlink client and by
// tmserver. All integers are little-endian. A message is a u32 body length and
// the body; the body's first byte is the opcode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wire {

inline constexpr std::size_t kMaxBody = 1024 * 1024;

enum Opcode : char {
    kHello = 'H',
    kHelloReply = 'h',
    kEvaluate = 'E',
    kEvaluateReply = 'e',
    kStatus = 'S',
    kStatusReply = 's',
    kAnalog = 'A',
    kAnalogReply = 'a',
};

// One request or reply, decoded. Which fields mean something depends on the opcode:
//   H: text (client name)                 h: result
//   E: text (expression)                  e: result, text (value bytes)
//   S: a1 a2 a3, status, flag, text       s: result
//   A: a1 a2 a3, analog, text             a: result
struct Message {
    char opcode = 0;
    std::int16_t result = 0;
    std::int16_t address1 = 0, address2 = 0, address3 = 0;
    std::int32_t status = 0;
    std::int32_t flag = 0;
    float analog = 0.0f;
    std::string text;
};

// Encodes a message as a whole frame (length prefix included).
std::string encode(const Message& message);

// Decodes one body (without the length prefix). Empty for an unknown opcode or
// a body too short for its opcode's fixed fields.
std::optional<Message> decodeBody(std::string_view body);

// Reads the u32 length prefix from its four bytes.
std::uint32_t decodeLength(const unsigned char prefix[4]);

}  // namespace wire
