// A small Win32 helper of the Windows end-to-end tests, run under wine beside
// quillon.exe:
//   wintool set-event NAME           sets the named event NAME (a process monitor's stop)
//   wintool wait-event NAME MS       waits at most MS for NAME; exit 0 when it was set
//   wintool pipe-relay PIPE PORT     serves \\.\pipe\PIPE, each client relayed to
//                                    127.0.0.1:PORT (the Linux tmserver); prints
//                                    "listening" once the pipe exists
//   wintool crash                    dies of an access violation
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::wstring wide(const char* text) {
    std::wstring out;
    for (; *text; ++text) out += static_cast<wchar_t>(static_cast<unsigned char>(*text));
    return out;
}

void pipeToSocket(HANDLE pipe, SOCKET socket) {
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        if (::send(socket, buffer, static_cast<int>(got), 0) != static_cast<int>(got)) break;
    }
    ::shutdown(socket, SD_BOTH);
}

void socketToPipe(SOCKET socket, HANDLE pipe) {
    char buffer[4096];
    int got = 0;
    while ((got = ::recv(socket, buffer, sizeof buffer, 0)) > 0) {
        DWORD written = 0;
        if (!::WriteFile(pipe, buffer, static_cast<DWORD>(got), &written, nullptr)) break;
    }
    // Ends the client's stream as the server ended its own.
    ::DisconnectNamedPipe(pipe);
}

void relay(HANDLE pipe, int port) {
    SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket != INVALID_SOCKET &&
        ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::thread back(socketToPipe, socket, pipe);
        pipeToSocket(pipe, socket);
        back.join();
    }
    if (socket != INVALID_SOCKET) ::closesocket(socket);
    ::DisconnectNamedPipe(pipe);
    ::CloseHandle(pipe);
}

int pipeRelay(const char* name, int port) {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
    std::wstring path = L"\\\\.\\pipe\\" + wide(name);
    bool announced = false;
    for (;;) {
        HANDLE pipe = ::CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                         PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) return 3;
        if (!announced) {
            std::printf("listening\n");
            std::fflush(stdout);
            announced = true;
        }
        if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
            ::CloseHandle(pipe);
            continue;
        }
        std::thread(relay, pipe, port).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "set-event") == 0) {
        HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, wide(argv[2]).c_str());
        if (!event) return 1;
        BOOL set = ::SetEvent(event);
        ::CloseHandle(event);
        return set ? 0 : 1;
    }
    if (argc == 4 && std::strcmp(argv[1], "wait-event") == 0) {
        HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, wide(argv[2]).c_str());
        if (!event) return 2;
        std::printf("waiting\n");
        std::fflush(stdout);
        DWORD result = ::WaitForSingleObject(event, static_cast<DWORD>(std::atoi(argv[3])));
        ::CloseHandle(event);
        return result == WAIT_OBJECT_0 ? 0 : 1;
    }
    if (argc == 4 && std::strcmp(argv[1], "pipe-relay") == 0) return pipeRelay(argv[2], std::atoi(argv[3]));
    if (argc == 2 && std::strcmp(argv[1], "crash") == 0) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
        return 0;
    }
    std::fprintf(stderr,
                 "usage: wintool set-event NAME | wait-event NAME MS | pipe-relay PIPE PORT | crash\n");
    return 2;
}
