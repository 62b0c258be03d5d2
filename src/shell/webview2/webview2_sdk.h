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

// Takes over a reference the caller already owns. mingw-w64's ComPtr::Attach adds a reference of
// its own (the documented Attach does not), which would keep every such object alive for ever.
template <class T>
ComPtr<T> adopt(T* owned) {
  ComPtr<T> pointer(owned);
  if (owned != nullptr) owned->Release();
  return pointer;
}

// The two exports of WebView2Loader.dll the launcher calls.
using CreateEnvironmentFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR,
                                                            ICoreWebView2EnvironmentOptions*,
                                                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using BrowserVersionFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

}  // namespace dv::webview2
