// Top-level windows through Xlib. One connection to the display is kept open between listings:
// opening one costs a handshake and the atom look-ups every second, keeping it costs a socket.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/processes.h"

namespace dv::platform {
namespace {

// The display we list windows on. Errors on it (a window that vanished between the tree query and
// the property read) are expected and answered by skipping that window; errors on any other
// connection of this process (the GTK window's) go to whoever handled them before.
std::atomic<Display*> g_listing_display{nullptr};
XErrorHandler g_previous_error_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  if (display == g_listing_display.load()) return 0;
  return g_previous_error_handler != nullptr ? g_previous_error_handler(display, event) : 0;
}

// Xlib ends the process on a lost connection: its default handler exits, and so does the one of
// any other connection's toolkit. For the listing connection the handler returns instead, and
// then the connection's own exit handler only marks it as lost; the next listing opens a new one.
std::atomic<bool> g_connection_lost{false};
XIOErrorHandler g_previous_io_error_handler = nullptr;

int on_io_error(Display* display) {
  if (display == g_listing_display.load()) return 0;
  return g_previous_io_error_handler != nullptr ? g_previous_io_error_handler(display) : 0;
}

void on_connection_lost(Display*, void*) { g_connection_lost.store(true); }

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

class DesktopConnection {
 public:
  std::expected<std::vector<TopLevelWindow>, std::error_code> list(std::string_view owner_title) {
    std::lock_guard lock(mutex_);
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
      close();
      return std::vector<TopLevelWindow>{};
    }
    if (display_ && (g_connection_lost.load() || display_name_ != name)) close();
    // A kept connection may have been lost since the last listing (the display server was
    // restarted): that is found out only now, and one new connection is worth a try.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!display_ && !open(name)) return std::vector<TopLevelWindow>{};
      auto windows = list_windows(owner_title);
      if (!g_connection_lost.load()) return windows;
      close();
    }
    return std::unexpected(std::make_error_code(std::errc::connection_aborted));
  }

 private:
  bool open(const char* name) {
    static std::once_flag handler_once;
    std::call_once(handler_once, [] {
      g_previous_error_handler = XSetErrorHandler(on_x_error);
      g_previous_io_error_handler = XSetIOErrorHandler(on_io_error);
    });
    Display* d = XOpenDisplay(name);
    if (d == nullptr) return false;  // a display that does not answer: no desktop to look at
    g_connection_lost.store(false);
    XSetIOErrorExitHandler(d, on_connection_lost, nullptr);
    display_.reset(d);
    display_name_ = name;
    g_listing_display.store(d);
    net_wm_name_ = XInternAtom(d, "_NET_WM_NAME", False);
    utf8_string_ = XInternAtom(d, "UTF8_STRING", False);
    wm_state_ = XInternAtom(d, "WM_STATE", False);
    wm_check_ = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    // Client ids need version 1.2 of the X-Resource extension; without it no owner can be named.
    // The ids are the server's: they name processes of this machine only when the server is
    // reached through a local socket (a forwarded display's server lives on another machine).
    sockaddr_storage address{};
    socklen_t address_size = sizeof address;
    const bool local = ::getsockname(ConnectionNumber(d), reinterpret_cast<sockaddr*>(&address),
                                     &address_size) == 0 &&
                       address.ss_family == AF_UNIX;
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    can_name_owners_ = local && XResQueryExtension(d, &event_base, &error_base) != 0 &&
                       XResQueryVersion(d, &major, &minor) != 0 &&
                       (major > 1 || (major == 1 && minor >= 2));
    return true;
  }

  void close() {
    if (!display_) return;
    // Closing talks to the server once more, which may find the connection dead: the handlers
    // must still know it as the listing connection until it is gone.
    display_.reset();
    g_listing_display.store(nullptr);
    display_name_.clear();
  }

  std::vector<Window> children_of(Window w) {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_.get(), w, &root_return, &parent, &children, &count) == 0) return {};
    XPtr<Window> owner(children);
    std::vector<Window> out;
    out.reserve(count);
    for (unsigned int i = 0; i < count; ++i) out.push_back(children[i]);
    return out;
  }

  // One window property as the server sends it; `data` is null when there is none.
  struct Property {
    int status = BadImplementation;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    XPtr<unsigned char> data;
  };

  Property read_property(Window w, Atom property, long length, Atom requested_type) {
    Property p;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    p.status = XGetWindowProperty(display_.get(), w, property, 0, length, False, requested_type,
                                  &p.type, &p.format, &p.items, &after, &data);
    p.data.reset(data);
    return p;
  }

  bool has_property(Window w, Atom property) {
    const Property p = read_property(w, property, 0, AnyPropertyType);
    return p.status == Success && p.type != None;
  }

  std::string title_of(Window w) {
    if (const Property p = read_property(w, net_wm_name_, 1024, utf8_string_);
        p.status == Success && p.type == utf8_string_ && p.format == 8 && p.data) {
      return std::string(reinterpret_cast<const char*>(p.data.get()), p.items);
    }
    XTextProperty prop{};
    if (XGetWMName(display_.get(), w, &prop) == 0 || prop.value == nullptr) return {};
    XPtr<unsigned char> value(prop.value);
    char** list = nullptr;
    int count = 0;
    const int status = Xutf8TextPropertyToTextList(display_.get(), &prop, &list, &count);
    std::string title;
    if (status >= Success && list != nullptr) {
      for (int i = 0; i < count; ++i) title += list[i];
    }
    if (list != nullptr) XFreeStringList(list);
    return title;
  }

  // The process whose connection created the window, as the server itself knows it (the peer of
  // a local connection). _NET_WM_PID is not asked: the window's own program writes it and may
  // name any process. 0 when the server cannot tell (a remote client, or no X-Resource).
  std::uint32_t owner_of(Window w) {
    if (!can_name_owners_) return 0;
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(display_.get(), 1, &spec, &count, &values) != Success) return 0;
    std::uint32_t owner = 0;
    for (long i = 0; i < count && owner == 0; ++i) {
      if (XResGetClientIdType(&values[i]) != XRES_CLIENT_ID_PID) continue;
      const pid_t pid = XResGetClientPid(&values[i]);
      if (pid > 0) owner = static_cast<std::uint32_t>(pid);
    }
    XResClientIdsDestroy(count, values);
    return owner;
  }

  std::vector<TopLevelWindow> list_windows(std::string_view owner_title) {
    Display* d = display_.get();
    const Window root = DefaultRootWindow(d);
    // Without a window manager the children of the root are the programs' own top-level windows.
    // A reparenting manager puts each of them into a frame of its own; the program's window is
    // then the frame's child that carries WM_STATE. Windows it has not taken (hidden ones) stay
    // children of the root.
    const bool managed = has_property(root, wm_check_);
    std::vector<TopLevelWindow> out;
    auto add = [&](Window w) {
      TopLevelWindow entry{title_of(w), 0};
      if (entry.title.empty()) return;
      if (entry.title == owner_title) entry.pid = owner_of(w);
      out.push_back(std::move(entry));
    };
    for (const Window w : children_of(root)) {
      if (g_connection_lost.load()) break;
      if (!managed || has_property(w, wm_state_)) {
        add(w);
        continue;
      }
      std::optional<Window> client;
      for (const Window c : children_of(w)) {
        if (has_property(c, wm_state_)) {
          client = c;
          break;
        }
      }
      add(client.value_or(w));
    }
    return out;
  }

  std::mutex mutex_;
  std::unique_ptr<Display, DisplayCloser> display_;
  std::string display_name_;
  Atom net_wm_name_ = None;
  Atom utf8_string_ = None;
  Atom wm_state_ = None;
  Atom wm_check_ = None;
  bool can_name_owners_ = false;
};

}  // namespace

std::expected<std::vector<TopLevelWindow>, std::error_code> list_top_level_windows(
    std::string_view owner_title) {
  // Lives as long as the process: the connection closes when the process ends.
  static auto* connection = new DesktopConnection();
  return connection->list(owner_title);
}

}  // namespace dv::platform
