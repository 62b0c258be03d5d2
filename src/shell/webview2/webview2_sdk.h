#pragma once
// The one way into the WebView2 SDK's header: Windows headers first, in the form the rest of the
// Windows code uses, and the SDK's own header kept free of our warning flags (its include folder
// is a system one). The build tree supplies EventToken.h, which mingw-w64 spells eventtoken.h.

#include "platform/windows/system.h"  // <windows.h> with WIN32_LEAN_AND_MEAN and NOMINMAX

#include <objbase.h>
#include <shlwapi.h>
#include <wrl/client.h>

#include "WebView2.h"

namespace dv::webview2 {

using Microsoft::WRL::ComPtr;

// The two exports of WebView2Loader.dll the launcher calls.
using CreateEnvironmentFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR,
                                                            ICoreWebView2EnvironmentOptions*,
                                                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using BrowserVersionFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

}  // namespace dv::webview2
