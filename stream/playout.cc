#include "stream/playout.h"

#include <optional>

#include "stream/gst_ptr.h"

GST_DEBUG_CATEGORY_EXTERN(kelvo_player_debug);
#define GST_CAT_DEFAULT kelvo_player_debug

namespace kelvo {

Playout::Playout(GstElement* pipeline, const std::atomic<std::uint64_t>& output_buffers)
    : pipeline_(pipeline),
      output_buffers_(output_buffers),
      control_(
          clock_,
          [this]() -> std::optional<std::chrono::milliseconds> {
            // Nothing to stretch before the first sound, which nothing may hold back.
            if (!Heard()) {
              return std::nullopt;
            }
            // A stage that could not join at the last change may join now.
            cushion_.SetTempo(control_.tempo());
            return std::chrono::duration_cast<std::chrono::milliseconds>(cushion_.level());
          },
          [this](double tempo) {
            GST_DEBUG("tempo %.4f with %" G_GINT64_FORMAT " ms in hand", tempo,
                      static_cast<gint64>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(cushion_.level()).count()));
            cushion_.SetTempo(tempo);
          }) {}

void Playout::WatchOutput(GstElement* sink) {
  const GstPadPtr input(gst_element_get_static_pad(sink, "sink"));
  gst_pad_add_probe(input.get(), GST_PAD_PROBE_TYPE_BUFFER, &Playout::NoteOutput, this, nullptr);
}

// On the output's streaming thread. The segment stored on the sink's pad
// carries any offset given upstream, so this is the running time the sink
// plays the buffer's end at.
GstPadProbeReturn Playout::NoteOutput(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const GstEventPtr event(gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0));
  if (!event) {
    return GST_PAD_PROBE_OK;
  }
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(event.get(), &segment);
  if (segment->format == GST_FORMAT_TIME && GST_BUFFER_PTS_IS_VALID(buffer) &&
      GST_BUFFER_DURATION_IS_VALID(buffer)) {
    const guint64 end = gst_segment_to_running_time(segment, GST_FORMAT_TIME,
                                                    GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer));
    if (GST_CLOCK_TIME_IS_VALID(end)) {
      static_cast<Playout*>(data)->output_end_ = static_cast<gint64>(end);
    }
  }
  return GST_PAD_PROBE_OK;
}

bool Playout::OutputStarted() const {
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipeline_, &state, nullptr, 0);
  return state == GST_STATE_PLAYING;
}

std::chrono::nanoseconds Playout::OutputAhead() const {
  const gint64 end = output_end_.load();
  const GstClockPtr clock(gst_element_get_clock(pipeline_));
  if (end < 0 || !clock) {
    return std::chrono::nanoseconds(0);
  }
  const GstClockTime now = gst_clock_get_time(clock.get()) - gst_element_get_base_time(pipeline_);
  return std::chrono::nanoseconds(end - static_cast<gint64>(now));
}

void Playout::Begin() {
  End();
  output_end_ = -1;
  cushion_.Reset();
  playing_ = true;
  output_at_begin_ = output_buffers_.load(std::memory_order_relaxed);
  control_.Start();
}

void Playout::End() {
  playing_ = false;
  refill_check_.reset();
  dry_check_.reset();
  control_.Stop();
}

bool Playout::Heard() const {
  return playing_ && output_buffers_.load(std::memory_order_relaxed) != output_at_begin_;
}

// The queue also runs dry before a play's first sound, and between chunks
// while no cushion has grown yet; only a play that has been heard pauses.
// A stream that has ended plays out what it left, and its end is heard.
void Playout::OnDry() {
  dry_check_.reset();
  if (!Heard() || refilling() || cushion_.ended() || cushion_.level().count() > 0) {
    return;
  }
  // The output's clock starts once the pipeline is PLAYING, a few ms after
  // the first audio reached the sink; until then it holds all it was given.
  if (!OutputStarted()) {
    dry_check_ = clock_.After(kStartCheck, [this] { OnDry(); });
    return;
  }
  // Looked at again just before the output runs out: by then more may have come.
  const std::chrono::nanoseconds ahead = OutputAhead();
  if (ahead > kOutputMargin) {
    dry_check_ = clock_.After(std::chrono::duration_cast<std::chrono::milliseconds>(ahead - kOutputMargin),
                              [this] { OnDry(); });
    return;
  }
  GST_INFO("the cushion ran dry: waiting for %d s of audio", static_cast<int>(kRefill.count()));
  gst_element_set_state(pipeline_, GST_STATE_PAUSED);
  refill_check_ = clock_.Every(kRefillCheck, [this] { CheckRefilled(); });
}

void Playout::CheckRefilled() {
  if (cushion_.level() < kRefill && !cushion_.ended()) {
    return;
  }
  refill_check_.reset();
  GST_INFO("playing on");
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

}  // namespace kelvo
