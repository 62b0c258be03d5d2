/*
 * Talks to an X server through Xlib to find titled top-level windows and to ask one to close. Each
 * call opens its own connection and closes it on return, so no state is kept between calls. The
 * search lists the root window's children, reads title, process id and map state of each, and then
 * filters that list.
 */
#include "support/x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace dv::test {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

std::string utf8_property(Display* d, Window w, const char* name) {
  // With True the atom is only looked up, never created; None means that the server has no such
  // name, so no window can carry the property.
  const Atom property = XInternAtom(d, name, True);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", True);
  if (property == None) return {};
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units, so at most 4096 bytes of a title are read.
  if (XGetWindowProperty(d, w, property, 0, 1024, False, utf8 != None ? utf8 : AnyPropertyType,
                         &type, &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return {};
  }
  std::string text(reinterpret_cast<char*>(data), count);
  XFree(data);
  return text;
}

long pid_property(Display* d, Window w) {
  const Atom property = XInternAtom(d, "_NET_WM_PID", True);
  if (property == None) return 0;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(d, w, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    // Xlib hands out format 32 items as C longs, even where a long has 64 bits.
    if (format == 32 && count == 1) pid = *reinterpret_cast<long*>(data);
    XFree(data);
  }
  return pid;
}

}  // namespace

std::vector<XWindowInfo> list_top_windows(const std::string& display) {
  std::vector<XWindowInfo> out;
  DisplayPtr d(XOpenDisplay(display.c_str()));
  if (!d) return out;
  Window root = DefaultRootWindow(d.get());
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d.get(), root, &root, &parent, &children, &count) == 0) return out;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowInfo info;
    info.id = children[i];
    info.title = utf8_property(d.get(), children[i], "_NET_WM_NAME");
    // Untitled windows are left out before their process id and attributes are asked for.
    if (info.title.empty()) continue;
    info.pid = pid_property(d.get(), children[i]);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(d.get(), children[i], &attributes) != 0) {
      info.mapped = attributes.map_state == IsViewable;
    }
    out.push_back(std::move(info));
  }
  if (children != nullptr) XFree(children);
  return out;
}

std::vector<XWindowInfo> find_windows(const std::string& display, const std::string& title,
                                      pid_t pid) {
  std::vector<XWindowInfo> out;
  for (auto& w : list_top_windows(display)) {
    // A window without a process id has pid 0, so a positive pid never matches it.
    if (w.title == title && w.mapped && (pid <= 0 || w.pid == pid)) out.push_back(w);
  }
  return out;
}

bool request_close(const std::string& display, unsigned long window) {
  DisplayPtr d(XOpenDisplay(display.c_str()));
  if (!d) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // An empty event mask sends the event to the client that created the window. The result tells
  // only that the event was sent, not that the window closed.
  const bool sent = XSendEvent(d.get(), window, False, NoEventMask, &event) != 0;
  XFlush(d.get());
  return sent;
}

}  // namespace dv::test
