// The wire protocol. Any body: decodeBody reads only the body's own bytes (the
// input is a heap block of exactly its size, so AddressSanitizer stops any
// read past it), refuses what it must, takes each fixed field from the bytes
// where it stands, little-endian, and the encoding of what it decoded gives
// the body back. Any message: the decoding of its encoding gives it back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/support/Check.h"
#include "platform/WireProtocol.h"

namespace {

template <typename T>
T littleEndianAt(std::string_view body, std::size_t offset) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(body[offset + i])) << (8 * i);
    }
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Bytes of fixed fields after the opcode, or -1 for an unknown opcode.
int fixedSize(char opcode) {
    switch (opcode) {
    case 'H':
    case 'E': return 0;
    case 'e':
    case 'h':
    case 's':
    case 'a': return 2;
    case 'S': return 14;
    case 'A': return 10;
    default: return -1;
    }
}

bool plainReply(char opcode) { return opcode == 'h' || opcode == 's' || opcode == 'a'; }

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void checkDecode(std::string_view body) {
    const std::optional<wire::Message> m = wire::decodeBody(body);
    if (body.empty() || fixedSize(body[0]) < 0 ||
        body.size() < 1 + static_cast<std::size_t>(fixedSize(body[0]))) {
        FUZZ_CHECK(!m);
        return;
    }
    FUZZ_CHECK(m);
    FUZZ_CHECK(m->opcode == body[0]);
    const std::size_t fixed = static_cast<std::size_t>(fixedSize(body[0]));
    FUZZ_CHECK(m->text == body.substr(1 + fixed));
    switch (m->opcode) {
    case 'e':
    case 'h':
    case 's':
    case 'a': FUZZ_CHECK(m->result == littleEndianAt<std::int16_t>(body, 1)); break;
    case 'S':
    case 'A':
        FUZZ_CHECK(m->address1 == littleEndianAt<std::int16_t>(body, 1));
        FUZZ_CHECK(m->address2 == littleEndianAt<std::int16_t>(body, 3));
        FUZZ_CHECK(m->address3 == littleEndianAt<std::int16_t>(body, 5));
        if (m->opcode == 'S') {
            FUZZ_CHECK(m->status == littleEndianAt<std::int32_t>(body, 7));
            FUZZ_CHECK(m->flag == littleEndianAt<std::int32_t>(body, 11));
        } else {
            FUZZ_CHECK(sameBits(m->analog, littleEndianAt<float>(body, 7)));
        }
        break;
    default: break;
    }

    const std::string frame = wire::encode(*m);
    FUZZ_CHECK(frame.size() >= 4);
    unsigned char prefix[4];
    std::memcpy(prefix, frame.data(), 4);
    FUZZ_CHECK(wire::decodeLength(prefix) == frame.size() - 4);
    const std::string_view again = std::string_view(frame).substr(4);
    // A plain reply carries its result only: bytes after it are not sent again.
    if (plainReply(m->opcode))
        FUZZ_CHECK(again == body.substr(0, 3));
    else
        FUZZ_CHECK(again == body);
}

void checkRoundTrip(FuzzedDataProvider& input) {
    wire::Message m;
    m.opcode = input.PickValueInArray<char>({'H', 'h', 'E', 'e', 'S', 's', 'A', 'a'});
    m.result = input.ConsumeIntegral<std::int16_t>();
    m.address1 = input.ConsumeIntegral<std::int16_t>();
    m.address2 = input.ConsumeIntegral<std::int16_t>();
    m.address3 = input.ConsumeIntegral<std::int16_t>();
    m.status = input.ConsumeIntegral<std::int32_t>();
    m.flag = input.ConsumeIntegral<std::int32_t>();
    const std::uint32_t analogBits = input.ConsumeIntegral<std::uint32_t>();
    std::memcpy(&m.analog, &analogBits, sizeof m.analog);
    m.text = input.ConsumeRemainingBytesAsString();

    const std::string frame = wire::encode(m);
    unsigned char prefix[4];
    std::memcpy(prefix, frame.data(), 4);
    FUZZ_CHECK(wire::decodeLength(prefix) == frame.size() - 4);
    // A block of exactly the body's size, so that a read past it is seen.
    const std::string body = frame.substr(4);
    const std::optional<wire::Message> d = wire::decodeBody(body);
    FUZZ_CHECK(d);
    FUZZ_CHECK(d->opcode == m.opcode);
    const bool hasResult = m.opcode == 'e' || plainReply(m.opcode);
    const bool hasAddress = m.opcode == 'S' || m.opcode == 'A';
    FUZZ_CHECK(d->result == (hasResult ? m.result : 0));
    FUZZ_CHECK(d->address1 == (hasAddress ? m.address1 : 0));
    FUZZ_CHECK(d->address2 == (hasAddress ? m.address2 : 0));
    FUZZ_CHECK(d->address3 == (hasAddress ? m.address3 : 0));
    FUZZ_CHECK(d->status == (m.opcode == 'S' ? m.status : 0));
    FUZZ_CHECK(d->flag == (m.opcode == 'S' ? m.flag : 0));
    FUZZ_CHECK(sameBits(d->analog, m.opcode == 'A' ? m.analog : 0.0f));
    FUZZ_CHECK(d->text == (plainReply(m.opcode) ? std::string() : m.text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkDecode(std::string_view(reinterpret_cast<const char*>(data), size));
    FuzzedDataProvider input(data, size);
    checkRoundTrip(input);
    return 0;
}
