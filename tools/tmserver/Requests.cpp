/*
 * Turns one decoded request into its log line, its change to the points table and its reply.
 * answerRequest() goes over the opcode twice: first to build the log entry and turn away what is
 * no request, then to act on it and finish the entry with the result. The silent fault sits
 * between the two, so a silenced request is logged but changes nothing. answer() wraps this and
 * stamps the identity on whatever reply comes out.
 */
#include "tools/tmserver/Requests.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace tmserver {
namespace {

std::string addressName(const char* kind, const wire::Message& m) {
    return std::string(kind) + "(" + std::to_string(m.address1) + "," + std::to_string(m.address2) + "," +
           std::to_string(m.address3) + ")";
}

std::string addressWords(const wire::Message& m) {
    return std::to_string(m.address1) + " " + std::to_string(m.address2) + " " + std::to_string(m.address3);
}

// Nine significant digits: 0.1f becomes "0.100000001". The longest results, such as
// "-1.17549435e-38", fit the buffer easily.
std::string analogText(float value) {
    // %.9g shows every float exactly enough to read back the same float; the server
    // never leaves the C locale, so the point is always a '.'.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(value));
    return buffer;
}

// Leaves the identity unset; answer() fills it in for every reply.
wire::Message reply(char opcode, std::int16_t result, std::string text = {}) {
    wire::Message m;
    m.opcode = opcode;
    m.result = result;
    m.text = std::move(text);
    return m;
}

Outcome answerRequest(const wire::Message& request, PointsTable& points, const Faults& faults, Log& log,
                      double now, int protocol) {
    std::string entry;
    wire::HelloOffer hello;
    switch (request.opcode) {
    case wire::kHello:
        if (protocol == 1)
            hello.name = request.text;
        else
            hello = wire::readHello(request.text);
        entry = "HELLO " + logText(hello.name);
        break;
    case wire::kEvaluate: entry = "EVAL " + logText(request.text); break;
    case wire::kStatus:
        entry = "STATUS " + addressWords(request) + " " + std::to_string(request.status) + " " +
                std::to_string(request.flag) + " " + logText(request.text);
        break;
    case wire::kAnalog:
        entry = "ANALOG " + addressWords(request) + " " + analogText(request.analog) + " " +
                logText(request.text);
        break;
    // Returning here means the second switch sees only the four request opcodes, so its default
    // can take whatever is not a status as an analog.
    default:
        log.line("ERROR not a request: opcode " + logText(std::string(1, request.opcode)));
        return Outcome{std::nullopt, true};
    }
    // The empty outcome keeps the connection open and agrees no version, even for a hello.
    if (faults.silent) {
        log.line(entry + " -> silent");
        return Outcome{};
    }

    switch (request.opcode) {
    case wire::kHello: {
        int version = protocol == 1 ? 1 : std::min<int>(hello.version, wire::kLatestVersion);
        bool refuse = faults.refuse || (protocol == 2 && version < 2);
        std::int16_t result = refuse ? 0 : 1;
        log.line(entry + " -> " + std::to_string(result));
        wire::Message answer = reply(wire::kHelloReply, result);
        // A server of version 1 names no version; one of version 2 names the one it chose.
        if (protocol != 1 && hello.version >= 2) answer.version = static_cast<std::uint16_t>(version);
        // Version 0 tells the caller to keep the version it has; a refusal also asks it to close
        // once the reply is out.
        return Outcome{answer, refuse, refuse ? 0 : version};
    }
    case wire::kEvaluate: {
        // The fault skips the lookup and gives the same answer as a point without a value.
        auto value = faults.failEval ? std::nullopt : points.value(request.text, now);
        if (!value) {
            log.line(entry + " -> 0");
            return Outcome{reply(wire::kEvaluateReply, 0)};
        }
        log.line(entry + " -> 1 " + logText(*value));
        // The value is moved out only after the log line above has used it.
        return Outcome{reply(wire::kEvaluateReply, 1, std::move(*value))};
    }
    default: {
        bool status = request.opcode == wire::kStatus;
        char replyOpcode = status ? wire::kStatusReply : wire::kAnalogReply;
        if (faults.failWrites) {
            log.line(entry + " -> 0");
            return Outcome{reply(replyOpcode, 0)};
        }
        // Only the number is stored, under a key such as "TC(1,2,3)"; the flag and text of a write
        // go no further than the log.
        if (status) {
            points.set(addressName("TC", request), std::to_string(request.status));
        } else {
            points.set(addressName("TT", request), analogText(request.analog));
        }
        log.line(entry + " -> 1");
        return Outcome{reply(replyOpcode, 1)};
    }
    }
}

}  // namespace

Outcome answer(const wire::Message& request, PointsTable& points, const Faults& faults, Log& log, double now,
               int protocol) {
    Outcome outcome = answerRequest(request, points, faults, log, now, protocol);
    // Under the fault, a request with identity 7 is answered with 8.
    if (outcome.reply) outcome.reply->identity = request.identity + (faults.wrongIdentity ? 1 : 0);
    return outcome;
}

}  // namespace tmserver
