/*
 * Turns messages into frames and bodies back into messages, without touching a socket. A sender
 * fills a Message, and encodeInto writes it out; a receiver gets the body's size from decodeLength
 * and passes the body to decodeBody. The hello settles the version first, through helloText,
 * readHello and agreedVersion. Both sides must then use that version for the later frames, because
 * it decides whether an identity follows the opcode.
 */
#include "platform/WireProtocol.h"

#include <algorithm>
#include <cstring>

namespace wire {
namespace {

template <typename T>
void put(std::string& out, T value) {
    // Little-endian on the wire whatever the host: build the bytes explicitly.
    std::uint64_t bits = 0;
    // The bit pattern is copied, so a float travels as its four raw bytes; T may be at most eight
    // bytes wide. The 16-bit value 2 goes out as 02 00.
    std::memcpy(&bits, &value, sizeof value);
    char bytes[sizeof value];
    for (std::size_t i = 0; i < sizeof value; ++i) bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    out.append(bytes, sizeof value);
}

template <typename T>
bool take(std::string_view& in, T& value) {
    // On short input neither the view nor the value changes; on success the view moves past the
    // field, so chained calls read consecutive fields.
    if (in.size() < sizeof value) return false;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < sizeof value; ++i) {
        bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    }
    std::memcpy(&value, &bits, sizeof value);
    in.remove_prefix(sizeof value);
    return true;
}

// The hello and its reply go without an identity in both versions, because the version is not yet
// agreed when they are read.
bool carriesIdentity(char opcode, int version) {
    return version >= 2 && opcode != kHello && opcode != kHelloReply;
}

}  // namespace

std::string encode(const Message& message, int version) {
    std::string frame;
    encodeInto(frame, message, version);
    return frame;
}

void encodeInto(std::string& frame, const Message& message, int version) {
    // The frame is built in place, its length first: at most one allocation.
    const std::size_t size = bodySize(message, version);
    frame.clear();
    frame.reserve(4 + size);
    // The prefix leaves out its own four bytes: a version 2 evaluation of "abc" has a body of 1 +
    // 4 + 3 = 8 and a frame of 12.
    put(frame, static_cast<std::uint32_t>(size));
    frame.push_back(message.opcode);
    if (carriesIdentity(message.opcode, version)) put(frame, message.identity);
    switch (message.opcode) {
    case kHello:
    case kEvaluate: frame += message.text; break;
    case kHelloReply:
        put(frame, message.result);
        if (message.version != 0) put(frame, message.version);
        break;
    case kEvaluateReply:
        put(frame, message.result);
        frame += message.text;
        break;
    case kStatus:
        put(frame, message.address1);
        put(frame, message.address2);
        put(frame, message.address3);
        put(frame, message.status);
        put(frame, message.flag);
        frame += message.text;
        break;
    case kAnalog:
        put(frame, message.address1);
        put(frame, message.address2);
        put(frame, message.address3);
        put(frame, message.analog);
        frame += message.text;
        break;
    default:  // the three plain replies
        put(frame, message.result);
        break;
    }
}

// Must mirror encodeInto field by field, since the length sent comes from here and a mismatch
// would put the receiver out of step. The 14 is three 2-byte addresses and two 4-byte integers,
// the 10 the same addresses and a 4-byte float.
std::size_t bodySize(const Message& message, int version) {
    std::size_t size = 1 + (carriesIdentity(message.opcode, version) ? 4 : 0);
    switch (message.opcode) {
    case kHello:
    case kEvaluate: return size + message.text.size();
    case kHelloReply: return size + 2 + (message.version != 0 ? 2 : 0);
    case kEvaluateReply: return size + 2 + message.text.size();
    case kStatus: return size + 14 + message.text.size();
    case kAnalog: return size + 10 + message.text.size();
    default: return size + 2;
    }
}

std::optional<Message> decodeBody(std::string_view body, int version) {
    if (body.empty()) return std::nullopt;
    Message m;
    m.opcode = body.front();
    body.remove_prefix(1);
    bool ok = !carriesIdentity(m.opcode, version) || take(body, m.identity);
    switch (m.opcode) {
    case kHello:
    case kEvaluate: break;
    case kEvaluateReply: ok = ok && take(body, m.result); break;
    case kStatus:
        ok = ok && take(body, m.address1) && take(body, m.address2) && take(body, m.address3) &&
             take(body, m.status) && take(body, m.flag);
        break;
    case kAnalog:
        ok = ok && take(body, m.address1) && take(body, m.address2) && take(body, m.address3) &&
             take(body, m.analog);
        break;
    case kHelloReply:
    case kStatusReply:
    case kAnalogReply: ok = ok && take(body, m.result); break;
    default: return std::nullopt;
    }
    if (!ok) return std::nullopt;
    // For a hello reply the rest includes the version bytes: m.version stays 0, and agreedVersion
    // reads them from the text.
    m.text.assign(body.data(), body.size());
    return m;
}

std::string helloText(std::string_view name, std::uint16_t version) {
    std::string text(name);
    if (version > 1) {
        text.push_back('\0');
        put(text, version);
    }
    return text;
}

HelloOffer readHello(std::string_view text) {
    HelloOffer offer;
    // Only the form helloText makes counts as an offer: a NUL three bytes
    // from the end and none before it.
    std::size_t nul = text.find('\0');
    // With "ab", NUL, 02 00 the NUL is at 2 and the size is 5, so version 2 is offered. Any other
    // text is taken whole as the name, with version 1.
    if (nul != std::string_view::npos && nul + 3 == text.size()) {
        std::string_view rest = text.substr(nul + 1);
        take(rest, offer.version);
        text = text.substr(0, nul);
    }
    offer.name.assign(text.data(), text.size());
    return offer;
}

std::optional<std::uint16_t> agreedVersion(const Message& helloReply) {
    if (helloReply.text.empty()) return std::uint16_t{1};
    if (helloReply.text.size() != 2) return std::nullopt;
    std::string_view rest = helloReply.text;
    std::uint16_t version = 0;
    take(rest, version);
    return version;
}

// Each byte is widened before the shift, as shifting a promoted int by 24 could overflow it.
// kMaxBody is not applied here, so that limit is the caller's to check.
std::uint32_t decodeLength(const unsigned char prefix[4]) {
    return static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
           static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
}

Message evaluateRequest(const char* expression) {
    Message request;
    request.opcode = kEvaluate;
    request.text = expression ? expression : "";
    return request;
}

Message statusRequest(std::int16_t address1, std::int16_t address2, std::int16_t address3, std::int32_t value,
                      const char* text, int flag) {
    Message request;
    request.opcode = kStatus;
    request.address1 = address1;
    request.address2 = address2;
    request.address3 = address3;
    request.status = value;
    request.flag = flag;
    request.text = text ? text : "";
    return request;
}

Message analogRequest(std::int16_t address1, std::int16_t address2, std::int16_t address3, float value,
                      const char* text) {
    Message request;
    request.opcode = kAnalog;
    request.address1 = address1;
    request.address2 = address2;
    request.address3 = address3;
    request.analog = value;
    request.text = text ? text : "";
    return request;
}

void copyValue(const std::string& value, char* buffer, int capacity) {
    if (!buffer || capacity <= 0) return;
    const std::size_t room = static_cast<std::size_t>(capacity);
    const std::size_t n = std::min(value.size(), room);
    // A longer value is cut without notice. In a buffer of 4, "abcd" leaves no room for a NUL,
    // while "ab" gets one at index 2.
    std::memcpy(buffer, value.data(), n);
    if (n < room) buffer[n] = '\0';
}

}  // namespace wire
