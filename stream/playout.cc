#include "stream/playout.h"

#include <optional>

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
            return std::chrono::duration_cast<std::chrono::milliseconds>(cushion_.level());
          },
          [this](double tempo) {
            GST_DEBUG("tempo %.4f with %" G_GINT64_FORMAT " ms in hand", tempo,
                      static_cast<gint64>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(cushion_.level()).count()));
            cushion_.SetTempo(tempo);
          }) {}

void Playout::Begin() {
  End();
  cushion_.Reset();
  playing_ = true;
  output_at_begin_ = output_buffers_.load(std::memory_order_relaxed);
  control_.Start();
}

void Playout::End() {
  playing_ = false;
  refill_check_.reset();
  control_.Stop();
}

bool Playout::Heard() const {
  return playing_ && output_buffers_.load(std::memory_order_relaxed) != output_at_begin_;
}

// The queue also runs dry before a play's first sound, and between chunks
// while no cushion has grown yet; only a play that has been heard pauses.
// A stream that has ended plays out what it left, and its end is heard.
void Playout::OnDry() {
  if (!Heard() || refilling() || cushion_.ended()) {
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
