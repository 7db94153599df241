// The three output channels of the host services library: detail, message and
// error. Implemented in platform/Channels.cpp (platform/win32/Channels.cpp on
// Windows).
#pragma once

extern "C" {

// Each call writes its text as formatted, nothing added, and reports no
// failure: a channel that cannot be written loses the text. Texts from outside
// go only as "%s" values.
void d_printf(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
void m_printf(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
void e_printf(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

}  // extern "C"
