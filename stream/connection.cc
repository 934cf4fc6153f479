#include "stream/connection.h"

#include <chrono>
#include <utility>

GST_DEBUG_CATEGORY_EXTERN(kelvo_player_debug);
#define GST_CAT_DEFAULT kelvo_player_debug

namespace kelvo {
namespace {

constexpr const char* kUserAgent = "KelvoPlayer/3.0.0.1";

// A read asks for at most this much; what has come is handed on at once.
constexpr gsize kReadSize = gsize{16} * 1024;

// A connection ahead of the decoding looks again this much later.
constexpr std::chrono::milliseconds kRoomCheck{50};

// A close that waits for the request's answer waits this long at most: past
// the session's own time-out, which ends a request with no answer.
constexpr std::chrono::seconds kAnswerLimit{kSocketTimeoutSeconds + 2};

void CloseBody(GInputStream* body) {
  if (body != nullptr) {
    g_input_stream_close(body, nullptr, nullptr);
  }
}

}  // namespace

struct Connection::Link {
  Connection* owner = nullptr;  // null once the connection is gone
  GObjectPtr<SoupSession> session;
  GObjectPtr<SoupMessage> message;
  GObjectPtr<GInputStream> body;
  GObjectPtr<GCancellable> reads{g_cancellable_new()};  // cancels a read, never the request
  bool request_out = false;
  bool reading = false;

  bool idle() const { return !request_out && !reading; }
  // A link whose connection is gone lets go of everything once libsoup is done with it.
  static bool ReleasedIfOrphan(Link* link) {
    if (link->owner != nullptr) {
      return false;
    }
    if (link->idle()) {
      CloseBody(link->body.get());
      delete link;
    }
    return true;
  }
};

void SetUpHttpSource(GstElement* source) {
  GObjectClass* source_class = G_OBJECT_GET_CLASS(source);
  const auto has = [source_class](const char* name) {
    return g_object_class_find_property(source_class, name) != nullptr;
  };
  // Certificates are always checked; a failing one is a failed stream.
  if (has("ssl-strict")) {
    g_object_set(source, "ssl-strict", TRUE, nullptr);
  }
  if (has("user-agent")) {
    g_object_set(source, "user-agent", kUserAgent, nullptr);
  }
  if (has("timeout")) {
    g_object_set(source, "timeout", kSocketTimeoutSeconds, nullptr);
  }
  // The player's back-off is the one retry policy; the source's own retries are immediate.
  if (has("retries")) {
    g_object_set(source, "retries", 0, nullptr);
  }
  // Ask for the station's song titles within the stream (ICY metadata).
  if (has("iradio-mode")) {
    g_object_set(source, "iradio-mode", TRUE, nullptr);
  }
}

Connection::Connection(const std::string& url, DataHandler on_data, EndHandler on_end, ReadyCheck ready)
    : on_data_(std::move(on_data)), on_end_(std::move(on_end)), ready_(std::move(ready)), link_(new Link) {
  link_->owner = this;
  // Certificates are checked against the system's trust, and a failing one
  // fails the request: nothing here accepts one. The bytes come as sent: no
  // content decoding.
  link_->session.reset(
      soup_session_new_with_options("user-agent", kUserAgent, "timeout", kSocketTimeoutSeconds, nullptr));
  soup_session_remove_feature_by_type(link_->session.get(), SOUP_TYPE_CONTENT_DECODER);
  link_->message.reset(soup_message_new(SOUP_METHOD_GET, url.c_str()));
  if (link_->message) {
    // Ask for the station's song titles within the stream (ICY metadata).
    soup_message_headers_append(soup_message_get_request_headers(link_->message.get()), "icy-metadata", "1");
  }
}

Connection::~Connection() {
  wait_for_room_.Cancel();
  answer_limit_.Cancel();
  link_->owner = nullptr;
  g_cancellable_cancel(link_->reads.get());
  Link::ReleasedIfOrphan(link_);
}

bool Connection::Start() {
  if (!link_->message) {
    GST_WARNING("not a URL libsoup takes");
    return false;
  }
  link_->request_out = true;
  soup_session_send_async(link_->session.get(), link_->message.get(), G_PRIORITY_DEFAULT, nullptr,
                          &Connection::OnAnswered, link_);
  return true;
}

void Connection::Close(std::function<void()> on_closed) {
  closing_ = true;
  on_closed_ = std::move(on_closed);
  wait_for_room_.Cancel();
  g_cancellable_cancel(link_->reads.get());
  if (link_->request_out) {
    answer_limit_.Start(kAnswerLimit, [this] {
      GST_WARNING("the stream's server never answered; letting the request go");
      FinishClose();
    });
  }
  AfterPending();
}

// Closed once libsoup has nothing of ours out, or the answer was waited for long enough.
void Connection::AfterPending() {
  if (closing_ && !closed_ && link_->idle()) {
    FinishClose();
  }
}

void Connection::FinishClose() {
  answer_limit_.Cancel();
  if (link_->idle()) {
    CloseBody(link_->body.get());
    link_->body.reset();
  }
  closed_ = true;
  if (on_closed_) {
    std::exchange(on_closed_, nullptr)();
  }
}

void Connection::OnAnswered(GObject* session, GAsyncResult* result, gpointer data) {
  auto* link = static_cast<Link*>(data);
  GError* raw_error = nullptr;
  link->body.reset(soup_session_send_finish(SOUP_SESSION(session), result, &raw_error));
  const GErrorPtr error(raw_error);
  link->request_out = false;
  if (Link::ReleasedIfOrphan(link)) {
    return;
  }
  link->owner->Answered(link->body.get(), error.get());
}

void Connection::Answered(GInputStream* body, GError* error) {
  if (closing_) {
    AfterPending();
    return;
  }
  SoupMessage* message = link_->message.get();
  const guint status = soup_message_get_status(message);
  if (body == nullptr || !SOUP_STATUS_IS_SUCCESSFUL(status)) {
    GST_WARNING("the request failed: %s (HTTP %u)", error != nullptr ? error->message : "no body", status);
    Ended(End::kFailed);
    return;
  }
  const char* interval =
      soup_message_headers_get_one(soup_message_get_response_headers(message), "icy-metaint");
  metadata_interval_ =
      interval != nullptr ? static_cast<std::size_t>(g_ascii_strtoull(interval, nullptr, 10)) : 0;
  GST_INFO("answered: HTTP %u, metadata every %zu bytes", status, metadata_interval_);
  ReadNext();
}

void Connection::ReadNext() {
  if (closing_ || ended_ || link_->reading) {
    return;
  }
  if (ready_ && !ready_()) {
    wait_for_room_.Start(kRoomCheck, [this] { ReadNext(); });
    return;
  }
  link_->reading = true;
  g_input_stream_read_bytes_async(link_->body.get(), kReadSize, G_PRIORITY_DEFAULT, link_->reads.get(),
                                  &Connection::OnRead, link_);
}

void Connection::OnRead(GObject* body, GAsyncResult* result, gpointer data) {
  auto* link = static_cast<Link*>(data);
  GError* raw_error = nullptr;
  GBytes* raw_bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(body), result, &raw_error);
  const std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(raw_bytes, &g_bytes_unref);
  const GErrorPtr error(raw_error);
  link->reading = false;
  if (Link::ReleasedIfOrphan(link)) {
    return;
  }
  link->owner->Read(bytes.get(), error.get());
}

void Connection::Read(GBytes* bytes, GError* error) {
  if (closing_) {
    AfterPending();
    return;
  }
  if (bytes == nullptr) {
    GST_WARNING("reading the stream failed: %s", error != nullptr ? error->message : "");
    Ended(End::kFailed);
    return;
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (size == 0) {
    GST_INFO("the connection ended");
    Ended(End::kEnded);
    return;
  }
  const bool first = bytes_read_ == 0;
  bytes_read_ += size;
  last_data_at_ = g_get_monotonic_time();
  on_data_(std::string_view(data, size), metadata_interval_, first);
  ReadNext();
}

void Connection::Ended(End end) {
  if (ended_ || closing_) {
    return;
  }
  ended_ = true;
  on_end_(end);
}

}  // namespace kelvo
