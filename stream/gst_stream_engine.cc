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

// Volume 50 on the 0-100 scale a listener hears as even steps.
constexpr double kPerceptualVolume = 0.5;

// playbin's GstPlayFlags, which no public header declares: audio only.
constexpr guint kPlayFlagAudio = 1U << 1;

// playbin's source for a stream read by our own connections.
constexpr const char* kFeedUri = "appsrc://stream";

// Posted on playbin's bus when a connection's first bytes are a playlist.
constexpr const char* kPlaylistMessage = "kelvo-stream-is-playlist";

// How often a new connection is looked at while its burst comes in, and
// after it is joined.
constexpr guint kJoinLookMs = 100;
constexpr guint kConnectionLookMs = 500;
// The burst is in when nothing more has come for this long...
constexpr gint64 kBurstLull = 300 * G_TIME_SPAN_MILLISECOND;
// ...or this long after the connection first sent anything.
constexpr gint64 kBurstLimit = 2 * G_TIME_SPAN_SECOND;
// A connection that has sent nothing for this long is replaced, while
// seconds of audio in hand still play; a server sends many times a second.
constexpr gint64 kQuietLimit = 3 * G_TIME_SPAN_SECOND;
// A new connection that does not meet a quiet old one is cut over to when
// no more than this is left in hand (and at once when the old one is gone).
constexpr std::chrono::milliseconds kCutMargin{300};

// A stop that waits for the source's answer waits this long at most: past
// the source's own time-out, which ends a request with no answer.
constexpr guint kAnswerLimitSeconds = kSocketTimeoutSeconds + 2;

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
  g_signal_connect(playbin_.get(), "source-setup", G_CALLBACK(&GstStreamEngine::OnSourceSetup), this);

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
  connection_watch_.Reset();
  retired_cleanup_.Reset();
  joining_ = {};
  in_use_ = {};
  retiring_.clear();
  playout_->End();
  AwaitAnswer();
  StopBufferingQueues(playbin_.get());
  gst_element_set_state(playbin_.get(), GST_STATE_NULL);
  gst_element_set_state(audio_output_.get(), GST_STATE_NULL);
  playbin_.reset();
}

// Called by playbin for each new source, on the thread that starts it: the
// stream's own appsrc is fed by the connections; another appsrc is only ever
// the rehearsal's, which is given its silence; an HTTP source (a playlist's)
// is set up as the connections' are, and its request watched.
void GstStreamEngine::OnSourceSetup(GstElement* /*playbin*/, GstElement* source, gpointer data) {
  auto* self = static_cast<GstStreamEngine*>(data);
  if (g_strcmp0(G_OBJECT_TYPE_NAME(source), "GstAppSrc") == 0) {
    const GCharPtr uri(gst_uri_handler_get_uri(GST_URI_HANDLER(source)));
    if (g_strcmp0(uri.get(), kFeedUri) == 0) {
      self->feed_.Attach(source);
    } else {
      FeedSilence(source);
    }
    return;
  }
  self->request_.Watch(source);
  SetUpHttpSource(source);
}

bool GstStreamEngine::Open(const std::string& url) {
  preparation_.BeforePlay();
  if (request_.out()) {
    // A playlist's source cannot be stopped yet. The same stream simply goes
    // on, as if opened afresh: nothing of it has gone past the source.
    // Another is opened once the answer is in.
    if (url == url_ && direct_) {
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
  url_ = url;
  return playlists_.contains(url) ? OpenDirect() : OpenThroughFeed();
}

bool GstStreamEngine::Reconnect() {
  if (!attempt_open_ || direct_ || pipeline_failed_ || stopping_) {
    return url_.empty() ? false : Open(url_);
  }
  GST_INFO("connecting again while the audio in hand plays");
  return Connect();
}

bool GstStreamEngine::OpenThroughFeed() {
  StopNow();  // going to NULL also flushes the bus of the last attempt's messages
  StartLeadIn();
  playout_->Begin();
  direct_ = false;
  pipeline_failed_ = false;
  g_object_set(playbin_.get(), "uri", kFeedUri, nullptr);
  GST_INFO("opening %s", url_.c_str());
  attempt_open_ =
      gst_element_set_state(playbin_.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE && Connect();
  if (!attempt_open_) {
    GST_WARNING("the stream could not be started");
    StopNow();
  }
  return attempt_open_;
}

bool GstStreamEngine::Connect() {
  // One still being joined is given up for this one.
  Retire(joining_);
  const std::uint64_t number = feed_.BeginConnection();
  auto connection = std::make_unique<Connection>(
      url_,
      [this, number](std::string_view bytes, std::size_t metadata_interval, bool first) {
        if (first && bytes.starts_with("#EXTM3U")) {
          // Handled from the bus, not from within the connection's read.
          gst_element_post_message(playbin_.get(),
                                   gst_message_new_application(GST_OBJECT(playbin_.get()),
                                                               gst_structure_new_empty(kPlaylistMessage)));
          return;
        }
        feed_.Take(number, bytes, metadata_interval);
      },
      [this, number](Connection::End end) { OnConnectionEnd(number, end); },
      // A connection ahead of the decoding by StreamFeed::kMaxQueued waits.
      [this] { return !feed_.backed_up(); });
  Connection* started = connection.get();
  if (feed_.matching()) {
    // The one in use, if still open, plays on until the new one is joined.
    joining_ = {std::move(connection), number};
    in_use_bytes_at_join_start_ = in_use_.connection ? in_use_.connection->bytes_read() : 0;
    joining_bytes_ = 0;
    joining_lull_from_ = joining_first_bytes_at_ = 0;
  } else {
    Retire(in_use_);
    in_use_ = {std::move(connection), number};
    quiet_reported_ = false;
  }
  WatchConnections();
  if (!started->Start()) {
    GST_WARNING("the connection could not be started");
    Retire(in_use_.connection.get() == started ? in_use_ : joining_);
    return false;
  }
  return true;
}

// While a new connection's burst comes in, it is looked at often, to join it
// as soon as the burst is in; the one in use seldom, to notice it going quiet.
void GstStreamEngine::WatchConnections() {
  const guint period = joining_.connection ? kJoinLookMs : kConnectionLookMs;
  watched_joining_ = static_cast<bool>(joining_.connection);
  connection_watch_ = SourceId(g_timeout_add(
      period,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GstStreamEngine*>(data);
        self->LookAtConnections();
        if (self->watched_joining_ != static_cast<bool>(self->joining_.connection)) {
          self->connection_watch_.Release();
          self->WatchConnections();
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      this));
}

void GstStreamEngine::LookAtConnections() {
  const gint64 now = g_get_monotonic_time();
  if (joining_.connection) {
    LookAtJoining(now);
  }
  if (!in_use_.connection) {
    return;
  }
  const gint64 last_data = in_use_.connection->last_data_at();
  if (last_data != in_use_last_data_) {
    in_use_last_data_ = last_data;
    quiet_reported_ = false;
  }
  if (last_data > 0 && !joining_.connection && !quiet_reported_ && now - last_data >= kQuietLimit &&
      !feed_.backed_up()) {
    GST_INFO("the connection has sent nothing for %" G_GINT64_FORMAT " ms", (now - last_data) / 1000);
    quiet_reported_ = true;
    Report(Outcome::kFailed);
  }
}

void GstStreamEngine::LookAtJoining(gint64 now) {
  if (feed_.in_use() == joining_.number) {
    UseJoining();  // joined as its bytes came
    return;
  }
  const std::size_t bytes = joining_.connection->bytes_read();
  if (bytes == 0) {
    return;  // not answered yet: the socket's time-out looks after that
  }
  if (joining_first_bytes_at_ == 0) {
    joining_first_bytes_at_ = now;
  }
  // The burst is in once nothing has come for a moment, or after a while of
  // steady sending; with next to nothing in hand, no more is waited for.
  const bool in_hand = playout_->cushion().level() > kCutMargin;
  const bool grew = bytes != joining_bytes_;
  if (grew) {
    joining_bytes_ = bytes;
    joining_lull_from_ = now;
  }
  const bool burst_in = !in_hand || (!grew && now - joining_lull_from_ >= kBurstLull) ||
                        now - joining_first_bytes_at_ >= kBurstLimit;
  if (!burst_in) {
    return;
  }
  const bool old_delivers =
      in_use_.connection && in_use_.connection->bytes_read() > in_use_bytes_at_join_start_;
  // A quiet connection still open may yet come back with all it held back:
  // while the audio in hand plays, nothing is lost by waiting for it.
  if (!old_delivers && in_use_.connection && in_hand) {
    return;
  }
  switch (feed_.Settle(old_delivers)) {
    case StreamJoin::Settled::kJoined:
      UseJoining();
      break;
    case StreamJoin::Settled::kKeptOld:
      Retire(joining_);
      break;
    case StreamJoin::Settled::kWaiting:
      break;
  }
}

// The new connection is joined: the old one goes.
void GstStreamEngine::UseJoining() {
  Retire(in_use_);
  in_use_ = std::move(joining_);
  joining_ = {};
  quiet_reported_ = false;
}

void GstStreamEngine::OnConnectionEnd(std::uint64_t number, Connection::End end) {
  const bool joining = number == joining_.number && joining_.connection;
  GST_INFO("the %s connection %s", joining ? "new" : "", end == Connection::End::kEnded ? "ended" : "failed");
  Retire(joining ? joining_ : in_use_);
  // While a new connection is joined, the old one's end changes nothing; and
  // a new one that failed while the old one delivers is no loss.
  if (joining_.connection || (joining && in_use_.connection && !quiet_reported_)) {
    return;
  }
  Report(end == Connection::End::kEnded ? Outcome::kEnded : Outcome::kFailed);
}

// The connection goes; its source is stopped now, or once its request is
// answered, and dropped on the next idle after that.
void GstStreamEngine::Retire(NumberedConnection& slot) {
  if (!slot.connection) {
    return;
  }
  Connection* connection = slot.connection.get();
  retiring_.push_back(std::move(slot.connection));
  slot = {};
  connection->Close([this] {
    if (!retired_cleanup_) {
      retired_cleanup_ = SourceId(g_idle_add(
          [](gpointer data) -> gboolean {
            auto* self = static_cast<GstStreamEngine*>(data);
            self->retired_cleanup_.Release();
            std::erase_if(self->retiring_, [](const auto& retired) { return retired->closed(); });
            return G_SOURCE_REMOVE;
          },
          this));
    }
  });
}

void GstStreamEngine::RetireConnections() {
  connection_watch_.Reset();
  Retire(joining_);
  Retire(in_use_);
}

bool GstStreamEngine::OpenDirect() {
  StopNow();
  StartLeadIn();
  playout_->Begin();
  request_.Reset();
  direct_ = true;
  pipeline_failed_ = false;
  g_object_set(playbin_.get(), "uri", url_.c_str(), nullptr);
  GST_INFO("opening the playlist %s", url_.c_str());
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
  RetireConnections();
  // No connection's bytes reach the source from here on.
  feed_.Reset();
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
      } else if (gst_message_has_name(message, kPlaylistMessage)) {
        // Left to playbin, which fetches a playlist's segments itself.
        GST_INFO("the stream is a playlist");
        self->playlists_.insert(self->url_);
        if (self->attempt_open_ && !self->OpenDirect()) {
          self->Report(Outcome::kFailed);
        }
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
      // Decoding failed: the next attempt starts afresh.
      self->pipeline_failed_ = true;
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
