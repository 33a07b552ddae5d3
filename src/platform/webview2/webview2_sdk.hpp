// The WebView2 SDK's declarations as this program includes them: <windows.h> first, as the SDK's
// header expects, then WebView2.h, then the identifiers that MinGW's __uuidof needs for its
// interfaces (made from WebView2.h at configure time by cmake/webview2/uuids.cmake).
#pragma once

#include "windows_api.hpp"

// The SDK's headers come after <windows.h>, whose declarations they use.
#include <WebView2.h>
#include <webview2_uuids.h>
