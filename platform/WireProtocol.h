// The TM server wire protocol, versions 1 and 2, shared by the rexlink client
// and by tmserver. All integers are little-endian. A message is a u32 body
// length and the body; the body's first byte is the opcode. Version 2 puts a
// u32 request identity right after the opcode of every message but the hello
// and its reply, and the server echoes it, so that an answer out of step is
// seen. The version is agreed in the hello: the client offers the highest
// version it speaks after its name, a server of version 2 names the version
// it chose in its reply, and a server of version 1 knows nothing of either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wire {

inline constexpr std::size_t kMaxBody = 1024 * 1024;

// The highest version this code speaks.
inline constexpr std::uint16_t kLatestVersion = 2;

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
    std::uint32_t identity = 0;  // version 2, all but H and h: echoed by the server
    std::int16_t result = 0;
    std::int16_t address1 = 0, address2 = 0, address3 = 0;
    std::int32_t status = 0;
    std::int32_t flag = 0;
    float analog = 0.0f;
    std::string text;
    // h only: the version the server chose, sent after the result when not 0
    // (a server of version 1 sends none).
    std::uint16_t version = 0;
};

// Encodes a message as a whole frame (length prefix included), in the form of
// protocol `version` (1 or 2).
std::string encode(const Message& message, int version = 1);

// The same into `frame`, whose storage is kept: a client that sends a frame a
// row allocates once, not for every frame.
void encodeInto(std::string& frame, const Message& message, int version = 1);

// The size of the body that encode(message, version) makes, without making it.
std::size_t bodySize(const Message& message, int version = 1);

// Decodes one body (without the length prefix) of protocol `version`. Empty for
// an unknown opcode or a body too short for its opcode's fixed fields. The
// bytes after the fixed fields are the text, whatever the opcode.
std::optional<Message> decodeBody(std::string_view body, int version = 1);

// The text of a hello that offers `version`: the client's name, then, for a
// version above 1, a NUL byte and the version as a u16. A name never holds a
// NUL (it comes from a C string), so the offer cannot be mistaken for it.
std::string helloText(std::string_view name, std::uint16_t version);

// A hello's text taken apart: the name, and the version offered (1 when the
// text carries no offer).
struct HelloOffer {
    std::string name;
    std::uint16_t version = 1;
};
HelloOffer readHello(std::string_view text);

// The version that a hello reply agrees: 1 when it carries none, the one it
// names when two bytes follow the result, nothing for any other length.
std::optional<std::uint16_t> agreedVersion(const Message& helloReply);

// The requests of the three calls, built the same way by every client.
Message evaluateRequest(const char* expression);
Message statusRequest(std::int16_t address1, std::int16_t address2, std::int16_t address3, std::int32_t value,
                      const char* text, int flag);
Message analogRequest(std::int16_t address1, std::int16_t address2, std::int16_t address3, float value,
                      const char* text);

// Copies an evaluation's value bytes into the caller's buffer, within its
// capacity only: a NUL follows when there is room, and the caller ends a value
// that fills the buffer.
void copyValue(const std::string& value, char* buffer, int capacity);

// Reads the u32 length prefix from its four bytes.
std::uint32_t decodeLength(const unsigned char prefix[4]);

}  // namespace wire
