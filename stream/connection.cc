#include "stream/connection.h"

#include <gst/app/gstappsink.h>

#include <utility>

#include "core/run_time_error.h"
#include "stream/playback_install.h"

GST_DEBUG_CATEGORY_EXTERN(kelvo_player_debug);
#define GST_CAT_DEFAULT kelvo_player_debug

namespace kelvo {
namespace {

constexpr const char* kUserAgent = "KelvoPlayer/3.0.0.1";

// A stop that waits for the source's answer waits this long at most: past
// the source's own time-out, which ends a request with no answer.
constexpr std::chrono::seconds kAnswerLimit{kSocketTimeoutSeconds + 2};

std::size_t MetadataInterval(GstSample* sample) {
  const GstCaps* caps = gst_sample_get_caps(sample);
  gint interval = 0;
  if (caps != nullptr && gst_caps_get_size(caps) > 0 &&
      gst_structure_has_name(gst_caps_get_structure(caps, 0), "application/x-icy")) {
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "metadata-interval", &interval);
  }
  return interval > 0 ? static_cast<std::size_t>(interval) : 0;
}

}  // namespace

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

Connection::Connection(const std::string& url, DataHandler on_data, EndHandler on_end)
    : on_data_(std::move(on_data)), on_end_(std::move(on_end)) {
  pipeline_ = AdoptElement(gst_pipeline_new("kelvo-connection"));
  const GstElementPtr source = AdoptElement(gst_element_factory_make("souphttpsrc", "kelvo-source"));
  const GstElementPtr sink = AdoptElement(gst_element_factory_make("appsink", "kelvo-bytes"));
  if (!source) {
    ThrowMissing("HTTPS source (souphttpsrc)", "gstreamer1.0-plugins-good");
  }
  if (!sink) {
    ThrowMissing("application sink (appsink)", "gstreamer1.0-plugins-base");
  }
  g_object_set(source.get(), "location", url.c_str(), nullptr);
  SetUpHttpSource(source.get());
  // Bytes are handed on as they come, never held for a clock.
  g_object_set(sink.get(), "sync", FALSE, "async", FALSE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &Connection::OnSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, this, nullptr);
  gst_bin_add_many(GST_BIN(pipeline_.get()), source.get(), sink.get(), nullptr);
  gst_element_link(source.get(), sink.get());
  request_.Watch(source.get());
  const GstBusPtr bus(gst_element_get_bus(pipeline_.get()));
  bus_watch_ = BusWatch(bus.get(), &Connection::OnBusMessage, this);
}

Connection::~Connection() {
  closing_ = true;
  request_.Drop(true);
  bus_watch_.Reset();
  answer_limit_.Cancel();
  // A request still out is given the time to be answered: the source can
  // only be stopped safely then.
  const GstBusPtr bus(gst_element_get_bus(pipeline_.get()));
  const gint64 deadline = g_get_monotonic_time() + std::chrono::microseconds(kAnswerLimit).count();
  while (request_.out() && g_get_monotonic_time() < deadline) {
    const GstMessagePtr message(gst_bus_timed_pop_filtered(bus.get(), 20 * GST_MSECOND, GST_MESSAGE_ERROR));
    if (message && SourceRequest::IsSourceError(message.get())) {
      request_.Answered();
    }
  }
  StopNow();
}

bool Connection::Start() {
  return gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void Connection::StopNow() {
  if (pipeline_) {
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  }
}

void Connection::Close(std::function<void()> on_closed) {
  closing_ = true;
  request_.Drop(true);
  on_closed_ = std::move(on_closed);
  if (!request_.out()) {
    FinishClose();
    return;
  }
  answer_limit_.Start(kAnswerLimit, [this] {
    GST_WARNING("the stream's source never answered; stopping it all the same");
    request_.Answered();
    FinishClose();
  });
}

void Connection::FinishClose() {
  answer_limit_.Cancel();
  StopNow();
  closed_ = true;
  if (on_closed_) {
    std::exchange(on_closed_, nullptr)();
  }
}

// On the source's streaming thread.
GstFlowReturn Connection::OnSample(GstAppSink* sink, gpointer data) {
  auto* self = static_cast<Connection*>(data);
  GstSample* raw_sample = gst_app_sink_pull_sample(sink);
  if (raw_sample == nullptr) {
    return GST_FLOW_EOS;
  }
  const GstSamplePtr sample(raw_sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample.get());
  GstMapInfo map{};
  if (buffer == nullptr || self->closing_ || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    return GST_FLOW_OK;
  }
  self->last_data_at_.store(g_get_monotonic_time(), std::memory_order_relaxed);
  const bool first = self->bytes_read_.fetch_add(map.size, std::memory_order_relaxed) == 0;
  self->on_data_(std::string_view(reinterpret_cast<const char*>(map.data), map.size),
                 MetadataInterval(sample.get()), first);
  gst_buffer_unmap(buffer, &map);
  return GST_FLOW_OK;
}

void Connection::Ended(End end) {
  if (ended_ || closing_) {
    return;
  }
  ended_ = true;
  on_end_(end);
}

gboolean Connection::OnBusMessage(GstBus* /*bus*/, GstMessage* message, gpointer data) {
  auto* self = static_cast<Connection*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_APPLICATION:
      if (gst_message_has_name(message, SourceRequest::kAnsweredMessage) && self->on_closed_) {
        self->FinishClose();
      }
      break;
    case GST_MESSAGE_ERROR: {
      if (SourceRequest::IsSourceError(message)) {
        self->request_.Answered();
      }
      GError* raw_error = nullptr;
      gst_message_parse_error(message, &raw_error, nullptr);
      const GErrorPtr error(raw_error);
      GST_WARNING("connection failed: %s", error ? error->message : "");
      if (self->on_closed_) {
        self->FinishClose();
        break;
      }
      self->Ended(End::kFailed);
      break;
    }
    case GST_MESSAGE_EOS:
      GST_INFO("the connection ended");
      self->Ended(End::kEnded);
      break;
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace kelvo
