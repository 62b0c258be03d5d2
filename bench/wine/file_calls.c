/* The cost of the file calls the Windows program makes for every path component it checks, one
 * call at a time: opening an entry (and closing it), its attributes through the handle
 * (GetFileInformationByHandle, and GetFileInformationByHandleEx with FileBasicInfo for
 * comparison), and its attributes by name (GetFileAttributesW, GetFileAttributesExW). Built and run under Wine by
 * bench/wine/run.sh:  file_calls.exe FILE [COUNT]  prints microseconds per call. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

static double now_us(void) {
  static LARGE_INTEGER frequency;
  LARGE_INTEGER t;
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&t);
  return (double)t.QuadPart * 1e6 / (double)frequency.QuadPart;
}

static HANDLE open_entry(const wchar_t* name) {
  return CreateFileW(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
}

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: file_calls FILE [COUNT]\n");
    return 2;
  }
  const wchar_t* name = argv[1];
  const int count = argc > 2 ? _wtoi(argv[2]) : 2000;
  HANDLE h = open_entry(name);
  if (h == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "cannot open the file (error %lu)\n", GetLastError());
    return 1;
  }
  double t0 = now_us();
  for (int i = 0; i < count; ++i) {
    HANDLE o = open_entry(name);
    if (o == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(o);
  }
  double t1 = now_us();
  for (int i = 0; i < count; ++i) {
    BY_HANDLE_FILE_INFORMATION data;
    if (!GetFileInformationByHandle(h, &data)) return 1;
  }
  double t2 = now_us();
  for (int i = 0; i < count; ++i) {
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return 1;
  }
  double t3 = now_us();
  for (int i = 0; i < count; ++i) {
    if (GetFileAttributesW(name) == INVALID_FILE_ATTRIBUTES) return 1;
  }
  double t4 = now_us();
  for (int i = 0; i < count; ++i) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(name, GetFileExInfoStandard, &data)) return 1;
  }
  double t5 = now_us();
  CloseHandle(h);
  printf("CreateFileW + CloseHandle %.1f us\n", (t1 - t0) / count);
  printf("GetFileInformationByHandle %.1f us\n", (t2 - t1) / count);
  printf("GetFileInformationByHandleEx(FileBasicInfo) %.1f us\n", (t3 - t2) / count);
  printf("GetFileAttributesW %.1f us\n", (t4 - t3) / count);
  printf("GetFileAttributesExW %.1f us\n", (t5 - t4) / count);
  return 0;
}
