#pragma once
// The one way the Windows code of this program and its tests includes the Windows API: the lean
// set (which leaves out the old winsock.h, so <winsock2.h> may come before or after this) and no
// min/max macros.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
