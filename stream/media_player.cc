#include "stream/media_player.h"

#include <gst/audio/streamvolume.h>

#include <mutex>

#include "stream/playback_install.h"

GST_DEBUG_CATEGORY_STATIC(kelvo_player_debug);
#define GST_CAT_DEFAULT kelvo_player_debug

namespace kelvo {
namespace {

constexpr const char* kUserAgent = "KelvoPlayer/3.0.0.1";

// Volume 50 on the 0-100 scale a listener hears as even steps.
constexpr double kPerceptualVolume = 0.5;

// playbin's GstPlayFlags, which no public header declares: audio only.
constexpr guint kPlayFlagAudio = 1U << 1;

// A blocked connect or read is given up after this long; the watchdog then
// catches the stalls a socket cannot see (bytes arriving but no audio).
constexpr guint kSocketTimeoutSeconds = 8;
constexpr gint64 kStallMicroseconds = gint64{10} * G_USEC_PER_SEC;
// The back-off starts again only after the stream has played this long on
// one connection: a server that sends a moment of audio and then drops is
// still tried ever more gently.
constexpr gint64 kSteadyMicroseconds = gint64{5} * G_USEC_PER_SEC;
constexpr guint kWatchdogPeriodMs = 1000;

// Called by playbin for each new source, possibly on a streaming thread: it
// only sets the source's own properties.
void OnSourceSetup(GstElement* /*playbin*/, GstElement* source, gpointer /*unused*/) {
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
  // Our back-off is the one retry policy; the source's own retries are immediate.
  if (has("retries")) {
    g_object_set(source, "retries", 0, nullptr);
  }
  // Song titles are never shown, so ask for plain audio without them.
  if (has("iradio-mode")) {
    g_object_set(source, "iradio-mode", FALSE, nullptr);
  }
}

GstPadProbeReturn OnAudioBuffer(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer counter) {
  static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

// The audio output: a fixed volume, then the sink the system prefers.
// playbin hands its volume to a sink that has one (pulsesink) and sets it
// only when that sink is first built, so a pipeline rebuilt after a stop or
// a reconnect would play at full level; a volume element of our own keeps
// the level in-process and exact on every attempt. Its input is watched for
// audio by the stall watchdog.
GstElementPtr MakeAudioOutput(std::atomic<std::uint64_t>& audio_buffers) {
  GstElementPtr bin = AdoptElement(gst_bin_new("kelvo-audio-output"));
  const GstElementPtr volume = AdoptElement(gst_element_factory_make("volume", "kelvo-volume"));
  const GstElementPtr sink = AdoptElement(gst_element_factory_make("autoaudiosink", "kelvo-audio-sink"));
  if (!volume) {
    ThrowMissing("volume element (volume)", "gstreamer1.0-plugins-base");
  }
  if (!sink) {
    ThrowMissing("audio output chooser (autoaudiosink)", "gstreamer1.0-plugins-good");
  }
  // The bin takes references of its own.
  gst_bin_add_many(GST_BIN(bin.get()), volume.get(), sink.get(), nullptr);
  gst_element_link(volume.get(), sink.get());
  g_object_set(volume.get(), "volume",
               gst_stream_volume_convert_volume(GST_STREAM_VOLUME_FORMAT_CUBIC,
                                                GST_STREAM_VOLUME_FORMAT_LINEAR, kPerceptualVolume),
               "mute", FALSE, nullptr);

  const GstPadPtr volume_input(gst_element_get_static_pad(volume.get(), "sink"));
  gst_element_add_pad(bin.get(), gst_ghost_pad_new("sink", volume_input.get()));
  gst_pad_add_probe(volume_input.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    &OnAudioBuffer, &audio_buffers, nullptr);
  return bin;
}

}  // namespace

MediaPlayer::MediaPlayer() {
  RequireWorkingInstall();
  static std::once_flag debug_category_once;
  std::call_once(debug_category_once, [] {
    GST_DEBUG_CATEGORY_INIT(kelvo_player_debug, "kelvoplayer", 0, "Kelvo Player media player");
  });

  playbin_ = AdoptElement(gst_element_factory_make("playbin", "kelvo-player"));
  if (!playbin_) {
    ThrowMissing("playback bin (playbin)", "gstreamer1.0-plugins-base");
  }
  g_object_set(playbin_.get(), "flags", kPlayFlagAudio, "audio-sink", MakeAudioOutput(audio_buffers_).get(),
               nullptr);
  g_signal_connect(playbin_.get(), "source-setup", G_CALLBACK(&OnSourceSetup), nullptr);

  const GstBusPtr bus(gst_element_get_bus(playbin_.get()));
  bus_watch_ = BusWatch(bus.get(), &MediaPlayer::OnBusMessage, this);
}

MediaPlayer::~MediaPlayer() {
  // No callback may reach a half-destroyed player, and the streaming threads
  // must be gone before the pipeline is released.
  bus_watch_.Reset();
  retry_timer_.Reset();
  watchdog_.Reset();
  gst_element_set_state(playbin_.get(), GST_STATE_NULL);
  playbin_.reset();
}

void MediaPlayer::SetUrl(const std::string& url) {
  url_ = url;
  listener_wants_sound_ = true;
  retry_timer_.Reset();
  retry_schedule_.Reset();
  Open();
  if (!watchdog_) {
    watchdog_ = SourceId(g_timeout_add(kWatchdogPeriodMs, &MediaPlayer::OnWatchdogTick, this));
  }
}

void MediaPlayer::Close() {
  listener_wants_sound_ = false;
  retry_timer_.Reset();
  watchdog_.Reset();
  gst_element_set_state(playbin_.get(), GST_STATE_NULL);
}

GstState MediaPlayer::pipeline_state() const {
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(playbin_.get(), &state, nullptr, 0);
  return state;
}

void MediaPlayer::Open() {
  // Going to NULL first also flushes the bus of the last attempt's messages.
  gst_element_set_state(playbin_.get(), GST_STATE_NULL);
  g_object_set(playbin_.get(), "uri", url_.c_str(), nullptr);
  buffers_at_last_tick_ = audio_buffers_seen();
  last_audio_us_ = opened_at_us_ = g_get_monotonic_time();
  GST_INFO("opening %s", url_.c_str());
  if (gst_element_set_state(playbin_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    ScheduleRetry("the stream could not be started");
  }
}

void MediaPlayer::ScheduleRetry(const char* reason) {
  if (!listener_wants_sound_ || retry_timer_) {
    return;
  }
  gst_element_set_state(playbin_.get(), GST_STATE_NULL);
  // Audio from before this failure must not count as the next try's success.
  buffers_at_last_tick_ = audio_buffers_seen();
  // The server was back and played steadily: start gently again.
  if (PlayedSteadily()) {
    retry_schedule_.Reset();
  }
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(retry_schedule_.NextDelay());
  GST_INFO("%s; trying again in %lld ms", reason, static_cast<long long>(delay.count()));
  retry_timer_ = SourceId(g_timeout_add(static_cast<guint>(delay.count()), &MediaPlayer::OnRetryTimer, this));
}

// The time of the last audio moves on from the open only when the watchdog
// sees new audio, so this also says that audio came.
bool MediaPlayer::PlayedSteadily() const { return last_audio_us_ - opened_at_us_ >= kSteadyMicroseconds; }

void MediaPlayer::CheckAudioFlows() {
  const std::uint64_t buffers = audio_buffers_seen();
  const gint64 now = g_get_monotonic_time();
  if (buffers != buffers_at_last_tick_) {
    buffers_at_last_tick_ = buffers;
    last_audio_us_ = now;
    if (PlayedSteadily()) {
      retry_schedule_.Reset();
    }
  } else if (!retry_timer_ && now - last_audio_us_ >= kStallMicroseconds) {
    ScheduleRetry("no audio has reached the sink for a while");
  }
}

gboolean MediaPlayer::OnBusMessage(GstBus* /*bus*/, GstMessage* message, gpointer data) {
  auto* self = static_cast<MediaPlayer*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      GError* raw_error = nullptr;
      gchar* raw_debug = nullptr;
      gst_message_parse_error(message, &raw_error, &raw_debug);
      const GErrorPtr error(raw_error);
      const GCharPtr debug(raw_debug);
      GST_WARNING("error from %s: %s (%s)", GST_MESSAGE_SRC_NAME(message), error ? error->message : "",
                  debug ? debug.get() : "");
      self->ScheduleRetry("the stream failed");
      break;
    }
    case GST_MESSAGE_EOS:
      self->ScheduleRetry("the stream ended");
      break;
    case GST_MESSAGE_CLOCK_LOST:
      // The audio clock went away: going through PAUSED picks a new one.
      if (self->listener_wants_sound_ && !self->retry_timer_) {
        gst_element_set_state(self->playbin_.get(), GST_STATE_PAUSED);
        gst_element_set_state(self->playbin_.get(), GST_STATE_PLAYING);
      }
      break;
    case GST_MESSAGE_LATENCY:
      gst_bin_recalculate_latency(GST_BIN(self->playbin_.get()));
      break;
    case GST_MESSAGE_STATE_CHANGED:
      if (GST_MESSAGE_SRC(message) == GST_OBJECT(self->playbin_.get())) {
        GstState old_state = GST_STATE_VOID_PENDING;
        GstState new_state = GST_STATE_VOID_PENDING;
        gst_message_parse_state_changed(message, &old_state, &new_state, nullptr);
        GST_DEBUG("pipeline %s -> %s", gst_element_state_get_name(old_state),
                  gst_element_state_get_name(new_state));
      }
      break;
    // BUFFERING is left alone on purpose: playback starts on the first
    // decoded audio and a live stream is never paused to refill; whatever the
    // server sends ahead stays queued as the cushion.
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

gboolean MediaPlayer::OnRetryTimer(gpointer data) {
  auto* self = static_cast<MediaPlayer*>(data);
  self->retry_timer_.Release();
  self->Open();
  return G_SOURCE_REMOVE;
}

gboolean MediaPlayer::OnWatchdogTick(gpointer data) {
  static_cast<MediaPlayer*>(data)->CheckAudioFlows();
  return G_SOURCE_CONTINUE;
}

}  // namespace kelvo
