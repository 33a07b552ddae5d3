// <windows.h> as every Windows source of this program includes it: without the rarely used
// parts and without the min and max macros, which break the standard library's names.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
