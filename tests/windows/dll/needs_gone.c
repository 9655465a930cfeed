// A DLL that imports from gone.dll, which is not on its search path: loading it fails for a missing
// dependency, the case that would show a system dialog without the right error mode.
__declspec(dllimport) int ondrel_gone(void);

__declspec(dllexport) int ondrel_needs_gone(void) { return ondrel_gone(); }
