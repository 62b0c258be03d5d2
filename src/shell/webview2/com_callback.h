#pragma once
// A WebView2 handler interface answered by a C++ function: the SDK's handlers are COM objects
// with one Invoke method each. Reference counting is atomic because the runtime may release a
// handler on another thread than the one that made it.

#include <atomic>
#include <cstdio>
#include <string>
#include <functional>
#include <utility>

#include "shell/webview2/webview2_sdk.h"

namespace dv::webview2 {

// COM objects end through Release, never through a pointer to the interface: the interfaces'
// destructors are not virtual by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class Interface, const IID& kIid, class... Args>
class Callback final : public Interface {
 public:
  using Function = std::function<HRESULT(Args...)>;

  // A new handler, owned by the returned pointer (the runtime takes its own reference).
  static ComPtr<Interface> create(Function function) {
    return adopt<Interface>(new Callback(std::move(function)));
  }

  explicit Callback(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}
  virtual ~Callback() = default;
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIid)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  std::function<HRESULT(Args...)> function_;
  std::atomic<ULONG> references_{1};
};
#pragma GCC diagnostic pop

// Text the runtime hands out in CoTaskMemAlloc'd memory, as UTF-8; freed here.
[[nodiscard]] std::string take_text(LPWSTR text);

// "<system text> (os error 0x8007....)" for an HRESULT.
[[nodiscard]] std::string hresult_text(HRESULT result);

}  // namespace dv::webview2
