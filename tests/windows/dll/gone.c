// A DLL that the test program loads by path; it notes the thread's error mode while it is being loaded.
#include <windows.h>

__declspec(dllexport) UINT ondrel_mode_at_load = 0xFFFFFFFF;

__declspec(dllexport) int ondrel_gone(void) { return 42; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) ondrel_mode_at_load = GetThreadErrorMode();
  return TRUE;
}
