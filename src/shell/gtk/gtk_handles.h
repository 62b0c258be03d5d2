#pragma once
// Move-only owners of GLib/WebKit references, so every reference taken is dropped exactly once.

#include <webkit2/webkit2.h>

#include <utility>

namespace dv::gtk {

// One strong reference to a GObject.
template <typename T>
class ObjectRef {
 public:
  ObjectRef() = default;
  // Takes over a reference the caller already owns (a *_new result).
  static ObjectRef adopt(T* object) { return ObjectRef(object); }
  // Adds a reference of its own.
  static ObjectRef retain(T* object) {
    if (object != nullptr) g_object_ref(object);
    return ObjectRef(object);
  }
  ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ObjectRef& operator=(ObjectRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ~ObjectRef() { reset(); }

  void reset() {
    if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
  }
  // Gives the reference up without dropping it (see BoxedRef::release).
  T* release() { return std::exchange(object_, nullptr); }
  [[nodiscard]] T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit ObjectRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// A reference to a boxed WebKit type with its own ref/unref pair.
template <typename T, T* (*Ref)(T*), void (*Unref)(T*)>
class BoxedRef {
 public:
  BoxedRef() = default;
  static BoxedRef adopt(T* value) { return BoxedRef(value); }
  static BoxedRef retain(T* value) { return BoxedRef(value != nullptr ? Ref(value) : nullptr); }
  BoxedRef(BoxedRef&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  BoxedRef& operator=(BoxedRef&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
  }
  BoxedRef(const BoxedRef&) = delete;
  BoxedRef& operator=(const BoxedRef&) = delete;
  ~BoxedRef() { reset(); }

  void reset() {
    if (value_ != nullptr) Unref(std::exchange(value_, nullptr));
  }
  // Gives the reference up without dropping it (used when the main loop is gone for good and
  // dropping it from another thread would be unsafe).
  T* release() { return std::exchange(value_, nullptr); }
  [[nodiscard]] T* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  explicit BoxedRef(T* value) : value_(value) {}
  T* value_ = nullptr;
};

using ReplyRef = BoxedRef<WebKitScriptMessageReply, webkit_script_message_reply_ref,
                          webkit_script_message_reply_unref>;
using UserScriptRef = BoxedRef<WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref>;

// A g_free'd string.
class GText {
 public:
  explicit GText(char* text) : text_(text) {}
  GText(GText&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
  GText(const GText&) = delete;
  GText& operator=(const GText&) = delete;
  GText& operator=(GText&&) = delete;
  ~GText() { g_free(text_); }
  [[nodiscard]] const char* get() const { return text_ != nullptr ? text_ : ""; }

 private:
  char* text_;
};

// A GError that is freed when it goes out of scope.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (error_ != nullptr) g_error_free(error_);
  }
  GError** out() { return &error_; }
  [[nodiscard]] bool failed() const { return error_ != nullptr; }
  [[nodiscard]] const char* message() const {
    return error_ != nullptr && error_->message != nullptr ? error_->message : "unknown error";
  }

 private:
  GError* error_ = nullptr;
};

}  // namespace dv::gtk
