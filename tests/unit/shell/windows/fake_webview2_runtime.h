/*
 * Plays the browser's side of the WebView2 interfaces in memory, starting at
 * create_fake_environment, which hands an environment to the window code's completion handler.
 * That environment makes controllers, each owning one view with its settings, and lists them in
 * the program-wide fake_runtime(), where a test finds them again. Calls from the window code are
 * written to public members, and registered handlers wait in the view until the test invokes them
 * with one of the event argument objects. Completion handlers for environments and controllers run
 * inside the creating call, not later from a message loop. Only the reference counts are atomic;
 * the recorded state has no lock, so calls and checks belong on one thread.
 */
#pragma once
// A stand-in for the WebView2 runtime, which cannot run under Wine: an environment, controllers,
// web views and settings that implement the SDK interfaces the window code calls and record what
// it does to them, and event arguments a test hands to the handlers the window code registered.
// The window code under test is the real one (WebView2Shell); only the browser is missing, so
// what a page's scripts would do is played by the test through the recorded handlers.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webview2_stubs.h"

namespace dv::webview2::testing {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Reference counting and QueryInterface over a stub of the generated header.
template <class Stub>
class ComObject : public Stub {
 public:
  ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;
  // Release() deletes through this class, so the destructor must be virtual for the strings and
  // references of the derived fakes to be freed.
  virtual ~ComObject() = default;

  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  // The new count is kept in a local because references_ no longer exists once the object has
  // deleted itself.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // Each accepted interface id gets the same pointer, which also gives IUnknown the single
    // identity COM asks for. This holds only while a stub's interfaces form one inheritance chain.
    if (IsEqualIID(iid, IID_IUnknown) || Stub::answers_to(iid)) {
      *object = static_cast<Stub*>(this);
      // The caller receives a reference of its own and has to release it.
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    // The out pointer is nulled before this return, so a caller that ignores the result does not
    // go on with a stale pointer.
    return E_NOINTERFACE;
  }

 private:
  // A new object already counts its creator's reference. Whoever calls new must release it or hand
  // it over: new gives 1, a getter's AddRef makes 2, and two releases delete the object.
  std::atomic<ULONG> references_{1};
};

// Text handed to the window code the way the runtime hands it out: CoTaskMemAlloc'd.
inline LPWSTR co_text(std::string_view utf8) {
  const std::wstring wide = platform::win::widen(utf8);
  // Room for the terminator is included: with the two-byte wchar_t of Windows, "ab" takes (2 + 1)
  // * 2 = 6 bytes.
  const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
  // The receiver owns this block and frees it with CoTaskMemFree. Memory from new or malloc would
  // not match that call.
  auto* text = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
  if (text != nullptr) CopyMemory(text, wide.c_str(), bytes);
  return text;
}

// A null pointer reads as an empty string, so the records do not tell a null argument from an
// empty one.
inline std::string utf8(LPCWSTR text) {
  return text == nullptr ? std::string() : platform::win::narrow(std::wstring_view(text));
}

// What the window code set on a view's settings; nullopt-like -1 until it is set.
class FakeSettings final : public ComObject<StubICoreWebView2Settings3> {
 public:
  // Three states let a test tell a setting switched off (0) from one the window code never touched
  // (-1).
  int dev_tools = -1;
  int context_menus = -1;
  int host_objects = -1;
  int status_bar = -1;
  int zoom_control = -1;
  int web_messages = -1;
  int accelerator_keys = -1;

  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override { return set(dev_tools, value); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) override {
    return set(context_menus, value);
  }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) override { return set(host_objects, value); }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) override { return set(status_bar, value); }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) override { return set(zoom_control, value); }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) override { return set(web_messages, value); }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL value) override {
    return set(accelerator_keys, value);
  }

 private:
  // BOOL is an integer, so every nonzero value is stored as 1 and a test can compare with exactly
  // 1.
  static HRESULT set(int& field, BOOL value) {
    field = value != FALSE ? 1 : 0;
    return S_OK;
  }
};

// The answer the window code made for a request of one of its pages.
class FakeResponse final : public ComObject<StubICoreWebView2WebResourceResponse> {
 public:
  // Stays 0 until CreateWebResourceResponse fills in the object.
  int status = 0;
  std::string reason;
  std::string headers;  // the header block as given, "Name: value" lines
  std::string body;
};

// Each getter allocates a fresh copy, so the window code can free what it got and ask again.
class FakeRequest final : public ComObject<StubICoreWebView2WebResourceRequest> {
 public:
  FakeRequest(std::string uri, std::string method) : uri_(std::move(uri)), method_(std::move(method)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_text(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    *method = co_text(method_);
    return S_OK;
  }

 private:
  std::string uri_;
  std::string method_;
};

class FakeResourceRequest final : public ComObject<StubICoreWebView2WebResourceRequestedEventArgs> {
 public:
  // Takes over the caller's reference without adding one, so a newly made FakeRequest can be
  // passed straight in. A test that goes on using the request after these arguments are gone needs
  // its own AddRef.
  explicit FakeResourceRequest(FakeRequest* request) : request_(request) {}
  ~FakeResourceRequest() override {
    request_->Release();
    if (response != nullptr) response->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    request_->AddRef();
    *request = request_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* given) override {
    // The new response is referenced before the old one is released. If the same object is put
    // twice and only this class holds it, the count goes 1, 2, 1; the other order would delete it
    // in between.
    if (given != nullptr) given->AddRef();
    if (response != nullptr) response->Release();
    response = static_cast<FakeResponse*>(given);  // only the fake environment makes responses
    return S_OK;
  }
  // Null means that the window code gave no answer. The pointer is borrowed by the test and is
  // valid while these arguments hold their reference.
  FakeResponse* response = nullptr;

 private:
  FakeRequest* request_;
};

// Serves both on_navigation and on_frame_navigation, since the two events share one handler type.
class FakeNavigation final : public ComObject<StubICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit FakeNavigation(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_text(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancelled = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override {
    *value = cancelled ? TRUE : FALSE;
    return S_OK;
  }
  // False means that the navigation would go ahead. The flag is only recorded, so a test reads it
  // after invoking the handler.
  bool cancelled = false;

 private:
  std::string uri_;
};

class FakeNewWindow final : public ComObject<StubICoreWebView2NewWindowRequestedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_text("https://example.com/");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value != FALSE;
    return S_OK;
  }
  // Left false, the real runtime would open a window of its own; here nothing opens and the flag
  // is the whole result.
  bool handled = false;
};

class FakePermission final : public ComObject<StubICoreWebView2PermissionRequestedEventArgs> {
 public:
  explicit FakePermission(COREWEBVIEW2_PERMISSION_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override {
    state = value;
    return S_OK;
  }
  // Starts as the default state, so a request the handler left undecided differs from one it
  // allowed or denied.
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;

 private:
  COREWEBVIEW2_PERMISSION_KIND kind_;
};

// The test picks the source address as well as the text, so it can play a message from a foreign
// page as easily as one from the launcher's own.
class FakeMessage final : public ComObject<StubICoreWebView2WebMessageReceivedEventArgs> {
 public:
  FakeMessage(std::string source, std::string text) : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = co_text(source_);
    return S_OK;
  }
  // Always succeeds, whereas the real call fails for a message that is not a string; that case is
  // not played here.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    *text = co_text(text_);
    return S_OK;
  }

 private:
  std::string source_;
  std::string text_;
};

class FakeProcessFailure final : public ComObject<StubICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit FakeProcessFailure(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// A web view: what the window code did to it, and the handlers it registered.
class FakeView final : public ComObject<StubICoreWebView2> {
 public:
  // The view holds the settings' first reference and gives it up in its destructor. Settings that
  // the window code still references outlive the view.
  FakeView() : settings_(new FakeSettings) {}
  ~FakeView() override { settings_->Release(); }

  // Navigate() only adds to this list. It raises no navigation event, so a test that wants the
  // handler's verdict must invoke on_navigation itself.
  std::vector<std::string> navigations;
  std::vector<std::string> document_scripts;
  std::vector<std::string> resource_filters;
  std::vector<std::string> posted_messages;  // PostWebMessageAsJson, in order
  // These slots are null until the window code registers a handler, so a test has to play its
  // events after that.
  ComPtr<ICoreWebView2WebResourceRequestedEventHandler> on_resource;
  ComPtr<ICoreWebView2NavigationStartingEventHandler> on_navigation;
  ComPtr<ICoreWebView2NavigationStartingEventHandler> on_frame_navigation;
  ComPtr<ICoreWebView2NewWindowRequestedEventHandler> on_new_window;
  ComPtr<ICoreWebView2PermissionRequestedEventHandler> on_permission;
  ComPtr<ICoreWebView2ProcessFailedEventHandler> on_process_failed;
  ComPtr<ICoreWebView2WebMessageReceivedEventHandler> on_message;

  [[nodiscard]] const FakeSettings& settings() const { return *settings_; }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    settings_->AddRef();
    *settings = settings_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    navigations.push_back(utf8(uri));
    return S_OK;
  }
  // The completion handler is ignored and never invoked, so window code must not wait for it
  // before going on.
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
    document_scripts.push_back(utf8(script));
    return S_OK;
  }
  // The filter is recorded but not applied: a test can invoke on_resource with an address that no
  // filter covers. The resource context is dropped and cannot be checked.
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                          const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    resource_filters.push_back(utf8(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    posted_messages.push_back(utf8(json));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
    return keep(on_resource, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return keep(on_navigation, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                        EventRegistrationToken* token) override {
    return keep(on_frame_navigation, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return keep(on_new_window, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                                                    EventRegistrationToken* token) override {
    return keep(on_permission, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken* token) override {
    return keep(on_process_failed, handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return keep(on_message, handler, token);
  }

 private:
  // One slot holds one handler, so a second registration replaces the first, where the real event
  // would call both. The token is 1 for every event and cannot tell registrations apart.
  template <class Handler>
  static HRESULT keep(ComPtr<Handler>& slot, Handler* handler, EventRegistrationToken* token) {
    slot = handler;
    if (token != nullptr) token->value = 1;
    return S_OK;
  }
  FakeSettings* settings_;
};

class FakeController final : public ComObject<StubICoreWebView2Controller2> {
 public:
  FakeController() : view_(new FakeView) {}
  ~FakeController() override { view_->Release(); }

  bool visible = false;
  bool closed = false;
  // Needed beside the colour because background starts as all zeros, which is also a colour the
  // window code could set.
  bool background_set = false;
  COREWEBVIEW2_COLOR background{};

  // Borrowed, with no reference added: it is valid as long as the controller lives.
  [[nodiscard]] FakeView& view() { return *view_; }

  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    view_->AddRef();
    *view = view_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    visible = value != FALSE;
    return S_OK;
  }
  // Layout and focus calls succeed without a trace, so tests cannot check sizes or focus through
  // this class.
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  // Only marks the controller. The view, its records and its handlers stay, so a test can still
  // inspect them after the window code has closed it.
  HRESULT STDMETHODCALLTYPE Close() override {
    closed = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR value) override {
    background_set = true;
    background = value;
    return S_OK;
  }

 private:
  FakeView* view_;
};

// Everything the stand-in runtime made, in order; the test's window of observation.
struct FakeRuntime {
  int environments_made = 0;
  // These references keep each controller alive after the window code lets go of it, so its closed
  // flag and its view remain readable.
  std::vector<ComPtr<FakeController>> controllers;  // every controller made, the newest last
};

// One object for the whole program, even when several source files include this header. Nothing
// here resets it, so counts and controllers carry over from one test to the next within a process.
inline FakeRuntime& fake_runtime() {
  static FakeRuntime runtime;
  return runtime;
}

class FakeEnvironment final : public ComObject<StubICoreWebView2Environment> {
 public:
  // Made at once and handed back through the handler, as the runtime does a moment later.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    ComPtr<FakeController> controller = adopt(new FakeController);
    // Listed before the handler runs, so that code called from the handler already finds this
    // controller as the last entry.
    fake_runtime().controllers.push_back(controller);
    // The handler finishes before this function returns, and its result becomes the result of the
    // creation call.
    return handler->Invoke(S_OK, controller.Get());
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                      LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) override {
    // The first reference passes to the caller through the out pointer, so it is not released
    // here.
    auto* made = new FakeResponse;
    made->status = status;
    made->reason = utf8(reason);
    made->headers = utf8(headers);
    // A null stream is a response without a body, which stays an empty string.
    if (content != nullptr) {
      char buffer[4096];
      ULONG read = 0;
      // A read at the end of a stream may still report success, so the byte count has to end the
      // loop as well. A 10000-byte body arrives as 4096, 4096 and 1808 bytes, then 0. Reading
      // begins at the stream's current position.
      while (SUCCEEDED(content->Read(buffer, sizeof(buffer), &read)) && read > 0) {
        made->body.append(buffer, read);
      }
    }
    *response = made;
    return S_OK;
  }
};

// The loader's CreateCoreWebView2EnvironmentWithOptions.
inline HRESULT STDAPICALLTYPE create_fake_environment(
    PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // Counted before the handler runs, so the number already includes this environment when the
  // handler looks. The folder and option arguments are not recorded.
  ++fake_runtime().environments_made;
  // The local reference ends with this function, so the environment lives on only if the handler
  // took a reference of its own.
  ComPtr<FakeEnvironment> environment = adopt(new FakeEnvironment);
  return handler->Invoke(S_OK, environment.Get());
}

#pragma GCC diagnostic pop

}  // namespace dv::webview2::testing
