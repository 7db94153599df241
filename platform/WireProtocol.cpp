/*
 * Converts between a Message and its bytes. encode appends fields with put and prefixes the
 * finished body with its length; decodeLength reads that prefix, and decodeBody consumes the rest
 * with take. Both switches must keep the same fields in the same order and width, since nothing on
 * the wire names them.
 */
#include "platform/WireProtocol.h"

#include <cstring>

namespace wire {
namespace {

template <typename T>
void put(std::string& out, T value) {
    // Little-endian on the wire whatever the host: build the bytes explicitly.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    for (std::size_t i = 0; i < sizeof value; ++i) {
        out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
}

template <typename T>
bool take(std::string_view& in, T& value) {
    // A short input leaves both arguments untouched, and the && chains in decodeBody stop at the
    // first field that does not fit.
    if (in.size() < sizeof value) return false;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < sizeof value; ++i) {
        // Without the unsigned char step a byte such as 0xFF could sign-extend and set every
        // higher bit.
        bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    }
    std::memcpy(&value, &bits, sizeof value);
    in.remove_prefix(sizeof value);
    return true;
}

}  // namespace

std::string encode(const Message& message) {
    std::string body(1, message.opcode);
    switch (message.opcode) {
    case kHello:
    case kEvaluate:
        body += message.text;
        break;
    case kEvaluateReply:
        put(body, message.result);
        body += message.text;
        break;
    case kStatus:
        put(body, message.address1);
        put(body, message.address2);
        put(body, message.address3);
        put(body, message.status);
        put(body, message.flag);
        body += message.text;
        break;
    case kAnalog:
        put(body, message.address1);
        put(body, message.address2);
        put(body, message.address3);
        put(body, message.analog);
        body += message.text;
        break;
    default:  // the three plain replies
        put(body, message.result);
        break;
    }
    std::string frame;
    frame.reserve(4 + body.size());
    // The count leaves out these four bytes: a kHelloReply body is 3 long, its frame 7.
    put(frame, static_cast<std::uint32_t>(body.size()));
    frame += body;
    return frame;
}

std::optional<Message> decodeBody(std::string_view body) {
    if (body.empty()) return std::nullopt;
    Message m;
    m.opcode = body.front();
    body.remove_prefix(1);
    bool ok = true;
    switch (m.opcode) {
    case kHello:
    case kEvaluate:
        break;
    case kEvaluateReply:
        ok = take(body, m.result);
        break;
    case kStatus:
        ok = take(body, m.address1) && take(body, m.address2) && take(body, m.address3) &&
             take(body, m.status) && take(body, m.flag);
        break;
    case kAnalog:
        ok = take(body, m.address1) && take(body, m.address2) && take(body, m.address3) &&
             take(body, m.analog);
        break;
    case kHelloReply:
    case kStatusReply:
    case kAnalogReply:
        ok = take(body, m.result);
        break;
    default:
        return std::nullopt;
    }
    if (!ok) return std::nullopt;
    // Whatever is left becomes the text, NUL bytes included; extra bytes after a plain reply land
    // here rather than failing.
    m.text.assign(body.data(), body.size());
    return m;
}

std::uint32_t decodeLength(const unsigned char prefix[4]) {
    // Widening first keeps a top byte of 0x80 or more from being shifted into the sign of an int.
    return static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
           static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
}

}  // namespace wire
