#include "stream/first_play_preparation.h"

#include <chrono>
#include <system_error>

#include "stream/gst_ptr.h"
#include "stream/warm_up.h"

GST_DEBUG_CATEGORY_EXTERN(kelvo_player_debug);
#define GST_CAT_DEFAULT kelvo_player_debug

namespace kelvo {
namespace {

// How long after the engine is made its warm-up starts: after the window's
// first showing, long before a listener's first click.
constexpr std::chrono::milliseconds kWarmUpDelay{300};
// How often the main loop looks whether the warm-up's thread is done.
constexpr guint kWarmUpWatchMs = 20;

// The rehearsal's silence plays as fast as it decodes, in tens of ms; if it
// has not ended by then, it is stopped all the same.
constexpr std::chrono::milliseconds kRehearsalLimit{10000};

// Whether the audio output's chosen sink talks to a sound server: while no
// stream plays it holds a connection to the server and no sound card, where
// a sink straight on the sound card would keep the card from other programs.
bool ThroughSoundServer(GstElement* output) {
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(output));
  GValue found = G_VALUE_INIT;
  const bool through_server =
      gst_iterator_find_custom(
          elements,
          [](gconstpointer item, gconstpointer /*unused*/) -> gint {
            auto* element = GST_ELEMENT(g_value_get_object(static_cast<const GValue*>(item)));
            GstElementFactory* factory = gst_element_get_factory(element);
            return factory != nullptr && g_strcmp0(GST_OBJECT_NAME(factory), "pulsesink") == 0 ? 0 : 1;
          },
          &found, nullptr) != FALSE;
  if (through_server) {
    g_value_unset(&found);
  }
  gst_iterator_free(elements);
  return through_server;
}

}  // namespace

FirstPlayPreparation::~FirstPlayPreparation() { StopWarmUp(); }

void FirstPlayPreparation::Begin(GstElement* playbin, GstElement* audio_output) {
  playbin_ = playbin;
  audio_output_ = audio_output;
  warm_up_timer_.Start(kWarmUpDelay, [this] { StartWarmUp(); });
}

void FirstPlayPreparation::StopWarmUp() {
  warm_up_timer_.Cancel();
  warm_up_watch_.Reset();
  warm_up_cancelled_ = true;
  if (warm_up_.joinable()) {
    warm_up_.join();
  }
}

void FirstPlayPreparation::BeforePlay() {
  // What the warm-up has not yet loaded, the first play loads itself,
  // without the warm-up's thread competing with it.
  played_ = true;
  warm_up_cancelled_ = true;
  EndRehearsal();
}

// The program's one thread besides GTK's and GStreamer's own: it only calls
// the libraries' thread-safe loading and touches nothing of the program's.
// On the main loop the same work froze the window for 31 ms, and for over a
// second under the sanitizers or a loaded machine.
void FirstPlayPreparation::StartWarmUp() {
  if (played_) {
    return;  // too late: the first play is loading what it needs itself
  }
  try {
    warm_up_ = std::thread([this] {
      WarmUp(warm_up_cancelled_);
      warm_up_done_ = true;
    });
  } catch (const std::system_error&) {
    // No thread to spare: the first play loads it all itself, as it always could.
    StartRehearsal();
    return;
  }
  warm_up_watch_ = SourceId(g_timeout_add(kWarmUpWatchMs, &FirstPlayPreparation::AfterWarmUp, this));
}

// The rehearsal comes once everything is loaded: each plugin loaded makes
// playbin work its list of elements out again at the next play.
gboolean FirstPlayPreparation::AfterWarmUp(gpointer data) {
  auto* self = static_cast<FirstPlayPreparation*>(data);
  if (!self->warm_up_done_) {
    return G_SOURCE_CONTINUE;
  }
  self->warm_up_watch_.Release();
  self->warm_up_.join();
  self->StartRehearsal();
  return G_SOURCE_REMOVE;
}

// Before the first play, half a second of silence made in memory plays
// through playbin itself into a sink that discards it, as fast as it
// decodes: playbin works out once per instance, at its first play, which
// elements it may plug and in what order, and the type finders, the parser
// and the decoder do their first run's set-up. No network, no sound device;
// on the main loop it costs only the two state changes, the rest runs on
// playbin's own threads. A click ends it at once.
void FirstPlayPreparation::StartRehearsal() {
  if (played_ || rehearsing_) {
    return;
  }
  const GstElementPtr discard = AdoptElement(gst_element_factory_make("fakesink", "kelvo-rehearsal-sink"));
  if (!discard) {
    return;
  }
  g_object_set(discard.get(), "sync", FALSE, nullptr);
  g_object_set(playbin_, "uri", "appsrc://", "audio-sink", discard.get(), nullptr);
  rehearsing_ = true;
  rehearsal_limit_.Start(kRehearsalLimit, [this] { FinishRehearsal(); });
  GST_DEBUG("rehearsing");
  if (gst_element_set_state(playbin_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    EndRehearsal();
  }
}

// Leaves playbin as the rehearsal found it: stopped, with its own output.
void FirstPlayPreparation::EndRehearsal() {
  if (!rehearsing_) {
    return;
  }
  rehearsing_ = false;
  rehearsal_limit_.Cancel();
  gst_element_set_state(playbin_, GST_STATE_NULL);
  g_object_set(playbin_, "audio-sink", audio_output_, nullptr);
  GST_DEBUG("rehearsal over");
}

void FirstPlayPreparation::RehearsalPlayedThrough() {
  rehearsal_played_through_ = true;
  FinishRehearsal();
}

// The rehearsal's own end (its silence played, an error, its limit), with
// the first play still to come.
void FirstPlayPreparation::FinishRehearsal() {
  if (rehearsing_) {
    EndRehearsal();
    ReadyAudioOutput();
  }
}

// The audio output's sink is chosen and connected to the sound server when it
// goes to READY: a few ms on every play, two connections to the server among
// them. Before the first play that is done now, and the first play finds the
// output ready; no stream is opened, so nothing shows in the mixer. A sink
// on the sound card itself, or the silent stand-in when nothing works, goes
// back to NULL and is chosen at the click as before.
void FirstPlayPreparation::ReadyAudioOutput() {
  if (gst_element_set_state(audio_output_, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE ||
      !ThroughSoundServer(audio_output_)) {
    gst_element_set_state(audio_output_, GST_STATE_NULL);
  }
  GST_DEBUG("audio output %s", audio_output_ready() ? "ready" : "left to the first play");
}

bool FirstPlayPreparation::audio_output_ready() const {
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(audio_output_, &state, nullptr, 0);
  return state == GST_STATE_READY;
}

}  // namespace kelvo
