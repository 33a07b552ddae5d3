// Found first by every file of the portable layers (config, url, policy, agent_runtime, shell,
// lib, app) in a Windows build, in place of the system's <windows.h>: the Windows API is for the
// operating-system shims (src/platform/win32) and the WebView2 backend (src/platform/webview2)
// alone, and a portable file that asks for it does not build.
#error "a portable layer includes <windows.h>: the Windows API belongs to src/platform/win32 or src/platform/webview2"
