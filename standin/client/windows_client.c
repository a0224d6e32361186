/* Stand-in for the game client as a real Windows program (64-bit), for the
 * tests that start it through Wine. It records how it was started in
 * SFrame.run.txt beside itself, then ends:
 *
 *   command line: the text of GetCommandLineW
 *   argument: each argument of that line as CommandLineToArgvW splits it,
 *             the program's own name left out
 *   working folder: the current folder as a host path (as a Windows path
 *                   where the host's name for it is not known)
 *   WINEPREFIX: the variable's value, or "(not set)"
 *
 * The record is UTF-8. It is written to SFrame.run.txt.part first and then
 * moved over SFrame.run.txt, so a reader never sees half of it. */
#include <windows.h>
#include <shellapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

/* Wine's own name for a Windows path on the host, in kernel32 under Wine. */
typedef char*(__cdecl* UnixFileName)(const WCHAR*);

static void put_utf8(FILE* out, const WCHAR* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
  if (size <= 0) return;
  char* bytes = malloc((size_t)size);
  if (!bytes) return;
  WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, size, NULL, NULL);
  fputs(bytes, out);
  free(bytes);
}

static void put_line(FILE* out, const char* label, const WCHAR* text) {
  fputs(label, out);
  put_utf8(out, text);
  fputc('\n', out);
}

static void put_working_folder(FILE* out) {
  WCHAR folder[32768];
  DWORD length = GetCurrentDirectoryW(sizeof folder / sizeof folder[0], folder);
  if (length == 0 || length >= sizeof folder / sizeof folder[0]) {
    fputs("working folder: (unknown)\n", out);
    return;
  }
  UnixFileName unix_name =
      (UnixFileName)(void*)GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
  char* host = unix_name ? unix_name(folder) : NULL;
  if (host) {
    /* The host's name of a folder has no trailing separator, as pwd prints it. */
    size_t n = strlen(host);
    while (n > 1 && host[n - 1] == '/') host[--n] = '\0';
    fprintf(out, "working folder: %s\n", host);
    HeapFree(GetProcessHeap(), 0, host);
  } else {
    put_line(out, "working folder: ", folder);
  }
}

int main(void) {
  WCHAR self[32768];
  DWORD length = GetModuleFileNameW(NULL, self, sizeof self / sizeof self[0]);
  if (length == 0 || length >= sizeof self / sizeof self[0]) return 1;
  WCHAR* slash = wcsrchr(self, L'\\');
  if (!slash) return 1;
  slash[1] = L'\0';
  WCHAR part[32800], record[32800];
  if (_snwprintf(part, sizeof part / sizeof part[0], L"%lsSFrame.run.txt.part", self) < 0) return 1;
  if (_snwprintf(record, sizeof record / sizeof record[0], L"%lsSFrame.run.txt", self) < 0) return 1;

  FILE* out = _wfopen(part, L"wb");
  if (!out) return 1;
  const WCHAR* line = GetCommandLineW();
  put_line(out, "command line: ", line);
  put_working_folder(out);
  WCHAR prefix[32768] = {0};
  SetLastError(ERROR_SUCCESS);
  DWORD prefix_length = GetEnvironmentVariableW(L"WINEPREFIX", prefix, sizeof prefix / sizeof prefix[0]);
  if (prefix_length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) fputs("WINEPREFIX: (not set)\n", out);
  else put_line(out, "WINEPREFIX: ", prefix);
  int count = 0;
  WCHAR** arguments = CommandLineToArgvW(line, &count);
  for (int i = 1; arguments && i < count; ++i) put_line(out, "argument: ", arguments[i]);
  if (arguments) LocalFree(arguments);
  if (fclose(out) != 0) return 1;
  if (!MoveFileExW(part, record, MOVEFILE_REPLACE_EXISTING)) return 1;
  printf("Tolvar Quenn stand-in client (Windows): started with %d arguments\n", count > 0 ? count - 1 : 0);
  return 0;
}
