// The TM server's client library, as the gateway calls it.
//
// One connection is identified by a handle; 0 means none. Every call is
// synchronous and returns within the client's time limit. Results of exactly 1
// mean success; any other value is a failure.
#pragma once

#include <cstdint>

extern "C" {

using RxlHandle = std::uint32_t;

// Makes a connection to the TM server of `machineName` ("." is this computer)
// listening on `pipeName`, announcing itself as `clientName`. Returns 0 only for
// a request that can never succeed; a server that is not there yet still gets a
// handle, and rxlIsConnected tells whether the connection stands.
RxlHandle rxlConnect(const char* machineName, const char* pipeName, const char* clientName, int reserved1,
                     int reserved2);

// Nonzero when the connection of `handle` stands now; 0 for the handle 0.
int rxlIsConnected(RxlHandle handle);

// Asks the server to evaluate `expression`. On 1, at most `capacity` bytes of
// the value text have been copied into `buffer`; the text is not necessarily
// terminated, so the caller terminates it.
std::int16_t rxlEvaluateExpression(RxlHandle handle, const char* expression, char* buffer, int capacity);

// Writes a status value to the point at the three address numbers.
std::int16_t rxlSetStatus(RxlHandle handle, std::int16_t address1, std::int16_t address2,
                          std::int16_t address3, std::int32_t value, const char* text, int flag);

// Writes an analog value to the point at the three address numbers.
std::int16_t rxlSetAnalog(RxlHandle handle, std::int16_t address1, std::int16_t address2,
                          std::int16_t address3, float value, const char* text);

// Ends the connection and forgets the handle.
void rxlDisconnect(RxlHandle handle);

}  // extern "C"
