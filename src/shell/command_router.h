#pragma once
// The bridge calls of every window backend, routed in one place: the permission check of the
// calling window, the shell operations, the per-window table of the events each page listens to,
// and the application commands handed to the invoke handler. A backend supplies what only it can
// do (RouterBackend) and hands each page message in with the answer object of that call; every
// call is answered exactly once.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"
#include "lib/result.h"

namespace dv::shell {

// The application commands: called on the backend's UI thread, answered through the reply from
// any thread.
using InvokeHandler = std::function<void(std::string window, std::string command, Json args,
                                         std::function<void(Result<Json>)> reply)>;

inline constexpr std::string_view kUnansweredText = "The launcher ended the call without an answer.";

// Answers one page call exactly once, from whichever thread the result comes; a call dropped
// without an answer is answered with kUnansweredText when its last holder goes. `deliver` gets the
// answer text and takes it to the page (the backend's own way, on its own thread).
class PageAnswer {
 public:
  using Deliver = std::function<void(std::string answer_text)>;
  explicit PageAnswer(Deliver deliver, Json id = Json(nullptr))
      : deliver_(std::move(deliver)), id_(std::move(id)) {}
  PageAnswer(const PageAnswer&) = delete;
  PageAnswer& operator=(const PageAnswer&) = delete;
  ~PageAnswer();

  void send(const Result<Json>& outcome);
  void set_id(Json id) { id_ = std::move(id); }

 private:
  Deliver deliver_;
  Json id_;
  std::atomic<bool> answered_{false};
};

// What a backend does for the router. Called on the backend's UI thread, except post().
class RouterBackend {
 public:
  virtual ~RouterBackend() = default;
  // Runs `work` later on the UI thread (from any thread).
  virtual void post(std::function<void()> work) = 0;
  virtual bool window_exists(std::string_view label) = 0;
  // Hands an event message ({"event":..,"payload":..} as JSON text) to the page of that window.
  virtual void deliver_event(std::string_view label, const std::string& message_json) = 0;
  virtual void emit_all(std::string_view event, const Json& payload) = 0;
  virtual std::string app_version() = 0;
  virtual void close_window(std::string_view label) = 0;
  virtual Result<> start_dragging(std::string_view label) = 0;
  virtual Result<> open_url(const std::string& url) = 0;
};

class CommandRouter {
 public:
  explicit CommandRouter(RouterBackend& backend) : backend_(backend) {}

  void set_invoke_handler(InvokeHandler handler) { invoke_ = std::move(handler); }

  // A message from the page of window `label`: parsed, checked and carried out; `answer` is
  // answered (now or later). The backend has already checked that the page is one of ours.
  void route(std::string_view label, std::string_view text, const std::shared_ptr<PageAnswer>& answer);

  // A new page starts in the window: it listens to nothing yet.
  void page_started(std::string_view label);
  void window_closed(std::string_view label);

  [[nodiscard]] bool listens(std::string_view label, std::string_view event) const;

  // Hands the event message to every window whose page listens to `event`.
  void deliver(std::string_view event, const std::string& message_json);

 private:
  RouterBackend& backend_;
  InvokeHandler invoke_;
  // Per window: the events its page listens to, with their listener counts.
  std::map<std::string, std::map<std::string, int, std::less<>>, std::less<>> listening_;
};

// The event message sent to pages: {"event":NAME,"payload":PAYLOAD}, bytes that are not UTF-8
// replaced rather than losing the event.
[[nodiscard]] std::string event_message_json(std::string_view event, const Json& payload);

// "No window labelled "<label>" is open."
[[nodiscard]] std::string no_window_text(std::string_view label);

}  // namespace dv::shell
