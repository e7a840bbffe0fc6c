/*
 * What the package's example host (examples/windows/scan_host.c) takes from
 * the Windows SDK's windows.h, for its MSVC-style build in the tests (clang as
 * an MSVC compiler and lld-link), where no SDK is installed: the same
 * declarations, as an MSVC compiler of either width reads them.
 */
#ifndef SCN_TEST_SDK_WINDOWS_H
#define SCN_TEST_SDK_WINDOWS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#define WINAPI __stdcall
#define WINAPIV __cdecl
typedef int BOOL;
typedef unsigned int UINT;
typedef unsigned long DWORD;
typedef size_t SIZE_T;
typedef void *HANDLE;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef const wchar_t *LPCWSTR;

#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define GENERIC_WRITE 0x40000000UL
#define CREATE_ALWAYS 2
#define FILE_ATTRIBUTE_NORMAL 0x80
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

__declspec(dllimport) HANDLE WINAPI GetStdHandle(DWORD which);
__declspec(dllimport) BOOL WINAPI WriteFile(HANDLE file, const void *data, DWORD length,
                                            DWORD *written, void *overlapped);
__declspec(dllimport) HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share,
                                                void *security, DWORD disposition, DWORD flags,
                                                HANDLE from);
__declspec(dllimport) BOOL WINAPI CloseHandle(HANDLE handle);
__declspec(dllimport) DWORD WINAPI GetLastError(void);
__declspec(dllimport) void WINAPI Sleep(DWORD milliseconds);
__declspec(dllimport) void WINAPI ExitProcess(UINT code);
__declspec(dllimport) int WINAPI wvsprintfA(LPSTR line, LPCSTR format, va_list arguments);
__declspec(dllimport) int WINAPIV wsprintfA(LPSTR line, LPCSTR format, ...);

#endif
