#include "stream/gst_stream_engine.h"

#include <gst/audio/streamvolume.h>
#include <gst/base/gstbasesink.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "stream/lead_in_probe.h"
#include "stream/playback_install.h"
#include "stream/stream_title.h"
#include "stream/warm_up.h"

// Also logged to by stream/lead_in_probe.cc and stream/first_play_preparation.cc.
GST_DEBUG_CATEGORY(kelvo_player_debug);
#define GST_CAT_DEFAULT kelvo_player_debug

namespace kelvo {
namespace {

constexpr const char* kUserAgent = "KelvoPlayer/3.0.0.1";

// Volume 50 on the 0-100 scale a listener hears as even steps.
constexpr double kPerceptualVolume = 0.5;

// playbin's GstPlayFlags, which no public header declares: audio only.
constexpr guint kPlayFlagAudio = 1U << 1;

// A blocked connect or read is given up after this long; the player's
// watchdog catches the stalls a socket cannot see (bytes but no audio).
constexpr guint kSocketTimeoutSeconds = 8;

// A stop that waits for the source's answer waits this long at most: past
// the source's own time-out, which ends a request with no answer.
constexpr guint kAnswerLimitSeconds = kSocketTimeoutSeconds + 2;

// Called by playbin for each new source, possibly on a streaming thread: it
// only sets the source's own properties and watches its request. An appsrc
// is only ever the rehearsal's, which is given its silence.
void OnSourceSetup(GstElement* /*playbin*/, GstElement* source, gpointer request) {
  if (g_strcmp0(G_OBJECT_TYPE_NAME(source), "GstAppSrc") == 0) {
    FeedSilence(source);
    return;
  }
  static_cast<SourceRequest*>(request)->Watch(source);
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

GstPadProbeReturn OnAudioBuffer(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer counter) {
  static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

// The audio output: the cushion (stream/cushion.h), a fixed volume, then
// the sink the system prefers. playbin hands its volume to a sink that has
// one (pulsesink) and sets it only when that sink is first built, so a
// pipeline rebuilt after a stop or a reconnect would play at full level; a
// volume element of our own keeps the level in-process and exact on every
// attempt. The volume's input is counted as heard, and skips each play's
// silent lead-in. The sink prerolls on its first buffer, as sinks do, so the
// play starts on the sound card's own clock: a sink started without it (10 ms
// sooner) leaves the pipeline on the system clock, and then mends the card's
// drift by leaving out bits of the sound, up to half a second after a pause.
GstElementPtr MakeAudioOutput(Playout& playout, std::atomic<std::uint64_t>& output_buffers, LeadIn& lead_in) {
  GstElementPtr bin = AdoptElement(gst_bin_new("kelvo-audio-output"));
  const GstElementPtr volume = AdoptElement(gst_element_factory_make("volume", "kelvo-volume"));
  // The cushion fixes the format it holds; the sink may want another.
  const GstElementPtr convert =
      AdoptElement(gst_element_factory_make("audioconvert", "kelvo-output-convert"));
  const GstElementPtr sink = AdoptElement(gst_element_factory_make("autoaudiosink", "kelvo-audio-sink"));
  if (!volume) {
    ThrowMissing("volume element (volume)", "gstreamer1.0-plugins-base");
  }
  if (!convert) {
    ThrowMissing("audio converter (audioconvert)", "gstreamer1.0-plugins-base");
  }
  if (!sink) {
    ThrowMissing("audio output chooser (autoaudiosink)", "gstreamer1.0-plugins-good");
  }
  // The bin takes references of its own.
  gst_bin_add_many(GST_BIN(bin.get()), volume.get(), convert.get(), sink.get(), nullptr);
  gst_element_link_many(volume.get(), convert.get(), sink.get(), nullptr);
  g_object_set(volume.get(), "volume",
               gst_stream_volume_convert_volume(GST_STREAM_VOLUME_FORMAT_CUBIC,
                                                GST_STREAM_VOLUME_FORMAT_LINEAR, kPerceptualVolume),
               "mute", FALSE, nullptr);

  playout.cushion().AddTo(GST_BIN(bin.get()), volume.get());
  playout.WatchOutput(sink.get());
  const GstPadPtr input(gst_element_get_static_pad(playout.cushion().input(), "sink"));
  gst_element_add_pad(bin.get(), gst_ghost_pad_new("sink", input.get()));
  const GstPadPtr volume_input(gst_element_get_static_pad(volume.get(), "sink"));
  gst_pad_add_probe(volume_input.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    &OnAudioBuffer, &output_buffers, nullptr);
  SkipLeadInAt(volume.get(), lead_in);
  return bin;
}

// playbin reads a network stream through a buffering queue, whose own
// thread pushes into the decoders and queries them. A bin stops its
// children from the sinks up, so the decoders would be torn down while that
// thread may still be querying them (GStreamer 1.22 crashes then); stopped
// first, the queue is done with them before they go.
void StopBufferingQueues(GstElement* pipeline) {
  GstIterator* raw_elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
  gst_iterator_foreach(
      raw_elements,
      [](const GValue* item, gpointer /*unused*/) {
        auto* element = GST_ELEMENT(g_value_get_object(item));
        GstElementFactory* factory = gst_element_get_factory(element);
        GstState state = GST_STATE_NULL;
        gst_element_get_state(element, &state, nullptr, 0);
        if (state > GST_STATE_READY && factory != nullptr &&
            g_strcmp0(GST_OBJECT_NAME(factory), "queue2") == 0) {
          GST_DEBUG_OBJECT(element, "stopping it ahead of the decoders");
          gst_element_set_state(element, GST_STATE_READY);
        }
      },
      nullptr);
  gst_iterator_free(raw_elements);
}

}  // namespace

GstStreamEngine::GstStreamEngine() {
  RequireWorkingInstall();
  static std::once_flag debug_category_once;
  std::call_once(debug_category_once, [] {
    GST_DEBUG_CATEGORY_INIT(kelvo_player_debug, "kelvoplayer", 0, "Kelvo Player media player");
  });

  playbin_ = AdoptElement(gst_element_factory_make("playbin", "kelvo-player"));
  if (!playbin_) {
    ThrowMissing("playback bin (playbin)", "gstreamer1.0-plugins-base");
  }
  playout_ = std::make_unique<Playout>(playbin_.get(), output_buffers_);
  audio_output_ = MakeAudioOutput(*playout_, output_buffers_, lead_in_);
  g_object_set(playbin_.get(), "flags", kPlayFlagAudio, "audio-sink", audio_output_.get(), nullptr);
  g_signal_connect(playbin_.get(), "source-setup", G_CALLBACK(&OnSourceSetup), &request_);

  const GstBusPtr bus(gst_element_get_bus(playbin_.get()));
  bus_watch_ = BusWatch(bus.get(), &GstStreamEngine::OnBusMessage, this);
  preparation_.Begin(playbin_.get(), audio_output_.get());
}

GstStreamEngine::~GstStreamEngine() {
  preparation_.StopWarmUp();
  // No callback may reach a half-destroyed engine, and the streaming threads
  // must be gone before the pipeline is released.
  bus_watch_.Reset();
  answer_limit_.Cancel();
  playout_->End();
  AwaitAnswer();
  StopBufferingQueues(playbin_.get());
  gst_element_set_state(playbin_.get(), GST_STATE_NULL);
  gst_element_set_state(audio_output_.get(), GST_STATE_NULL);
  playbin_.reset();
}

bool GstStreamEngine::Open(const std::string& url) {
  preparation_.BeforePlay();
  if (request_.out()) {
    // The source cannot be stopped yet. The same stream simply goes on, as
    // if opened afresh: nothing of it has gone past the source. Another is
    // opened once the answer is in.
    if (url == url_) {
      stopping_ = false;
      next_url_.clear();
      answer_limit_.Cancel();
      request_.Drop(false);
      attempt_open_ = true;
    } else {
      next_url_ = url;
      StopAfterAnswer();
    }
    return true;
  }
  StopNow();  // going to NULL also flushes the bus of the last attempt's messages
  StartLeadIn();
  playout_->Begin();
  request_.Reset();
  url_ = url;
  g_object_set(playbin_.get(), "uri", url.c_str(), nullptr);
  GST_INFO("opening %s", url.c_str());
  attempt_open_ = gst_element_set_state(playbin_.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  if (!attempt_open_) {
    GST_WARNING("the stream could not be started");
    gst_element_set_state(playbin_.get(), GST_STATE_NULL);
  }
  return attempt_open_;
}

// Each play starts on time and skips its own lead-in; called while no audio flows.
void GstStreamEngine::StartLeadIn() {
  const GstElementPtr volume(gst_bin_get_by_name(GST_BIN(audio_output_.get()), "kelvo-volume"));
  ArmLeadIn(volume.get(), lead_in_);
}

void GstStreamEngine::Stop() {
  preparation_.EndRehearsal();
  attempt_open_ = false;
  next_url_.clear();
  if (request_.out()) {
    StopAfterAnswer();
  } else {
    StopNow();
  }
}

void GstStreamEngine::StopNow() {
  stopping_ = false;
  answer_limit_.Cancel();
  playout_->End();
  StopBufferingQueues(playbin_.get());
  gst_element_set_state(playbin_.get(), GST_STATE_NULL);
}

// Nothing of the stream is heard from now on; the pipeline stops as soon as
// its source has its answer.
void GstStreamEngine::StopAfterAnswer() {
  request_.Drop(true);
  if (stopping_) {
    return;
  }
  stopping_ = true;
  answer_limit_.Start(std::chrono::seconds(kAnswerLimitSeconds), [this] {
    GST_WARNING("the stream's source never answered; stopping it all the same");
    request_.Answered();
    OnRequestOver();
  });
}

// The source's request is over: a stop that waited for it happens now.
void GstStreamEngine::OnRequestOver() {
  if (!stopping_) {
    return;
  }
  StopNow();
  if (!next_url_.empty() && !Open(std::exchange(next_url_, {})) && outcome_handler_) {
    outcome_handler_(Outcome::kFailed);
  }
}

// As the engine goes, a request still out is given the time to be answered:
// the source can only be stopped safely then.
void GstStreamEngine::AwaitAnswer() {
  const GstBusPtr bus(gst_element_get_bus(playbin_.get()));
  const gint64 deadline = g_get_monotonic_time() + gint64{kAnswerLimitSeconds} * G_USEC_PER_SEC;
  while (request_.out() && g_get_monotonic_time() < deadline) {
    const GstMessagePtr message(gst_bus_timed_pop_filtered(bus.get(), 20 * GST_MSECOND, GST_MESSAGE_ERROR));
    if (message && SourceRequest::IsSourceError(message.get())) {
      request_.Answered();
    }
  }
}

GstState GstStreamEngine::pipeline_state() const {
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(playbin_.get(), &state, nullptr, 0);
  return state;
}

void GstStreamEngine::Report(Outcome outcome) {
  if (attempt_open_ && outcome_handler_) {
    outcome_handler_(outcome);
  }
}

// The ICY reader gives the station's StreamTitle as the title; an Ogg
// stream names the artist apart. Tags travel with the audio, and the sink
// posts them as they reach it: a song is named when it is heard, seconds of
// cushion after the elements upstream first see its name.
void GstStreamEngine::ReportTitle(GstMessage* message) {
  if (!attempt_open_ || !title_handler_ ||
      !gst_object_has_as_ancestor(GST_MESSAGE_SRC(message), GST_OBJECT(audio_output_.get()))) {
    return;
  }
  GstTagList* raw_tags = nullptr;
  gst_message_parse_tag(message, &raw_tags);
  const GstTagListPtr tags(raw_tags);
  gchar* raw_title = nullptr;
  if (!gst_tag_list_get_string(tags.get(), GST_TAG_TITLE, &raw_title)) {
    return;
  }
  const GCharPtr title(raw_title);
  gchar* raw_artist = nullptr;
  const GCharPtr artist(gst_tag_list_get_string(tags.get(), GST_TAG_ARTIST, &raw_artist) ? raw_artist
                                                                                         : nullptr);
  std::string song = artist ? std::string(artist.get()) + " - " + title.get() : std::string(title.get());
  title_handler_(CleanStreamTitle(song));
}

gboolean GstStreamEngine::OnBusMessage(GstBus* /*bus*/, GstMessage* message, gpointer data) {
  auto* self = static_cast<GstStreamEngine*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_APPLICATION:
      if (gst_message_has_name(message, SourceRequest::kAnsweredMessage)) {
        self->OnRequestOver();
      } else if (gst_message_has_name(message, Cushion::kDryMessage)) {
        self->playout_->OnDry();
      }
      break;
    case GST_MESSAGE_ERROR: {
      // An error from the source ends its request; a stop that waited for
      // that comes after the attempt's failure is told.
      const bool request_over = SourceRequest::IsSourceError(message);
      if (request_over) {
        self->request_.Answered();
      }
      GError* raw_error = nullptr;
      gchar* raw_debug = nullptr;
      gst_message_parse_error(message, &raw_error, &raw_debug);
      const GErrorPtr error(raw_error);
      const GCharPtr debug(raw_debug);
      GST_WARNING("error from %s: %s (%s)", GST_MESSAGE_SRC_NAME(message), error ? error->message : "",
                  debug ? debug.get() : "");
      self->preparation_.FinishRehearsal();
      self->Report(Outcome::kFailed);
      if (request_over) {
        self->OnRequestOver();
      }
      break;
    }
    case GST_MESSAGE_EOS:
      if (self->preparation_.rehearsing()) {
        self->preparation_.RehearsalPlayedThrough();
        break;
      }
      GST_INFO("the stream ended");
      self->Report(Outcome::kEnded);
      break;
    case GST_MESSAGE_CLOCK_LOST:
      // The audio clock went away: going through PAUSED picks a new one.
      // A play waiting for its cushion picks it as it plays on.
      if (self->attempt_open_ && !self->playout_->refilling()) {
        gst_element_set_state(self->playbin_.get(), GST_STATE_PAUSED);
        gst_element_set_state(self->playbin_.get(), GST_STATE_PLAYING);
      }
      break;
    case GST_MESSAGE_TAG:
      self->ReportTitle(message);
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
    // decoded audio, and the cushion after the decoders, not playbin's
    // buffering queue before them, decides when the output waits.
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace kelvo
