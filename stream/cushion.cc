#include "stream/cushion.h"

#include <gst/audio/audio.h>

#include <initializer_list>

GST_DEBUG_CATEGORY_EXTERN(kelvo_player_debug);
#define GST_CAT_DEFAULT kelvo_player_debug

namespace kelvo {
namespace {

GstPadProbeReturn CountBuffer(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer counter) {
  static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn NoteEnd(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer ended) {
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
    static_cast<std::atomic<bool>*>(ended)->store(true);
  }
  return GST_PAD_PROBE_OK;
}

// A change downstream of the queue (the stretching stage joining) asks the
// elements upstream to negotiate again, and their allocation query would
// then wait in the queue behind every second in hand, holding the decoders
// up until the cushion ran dry. The format past the queue is fixed, so
// nothing upstream has anything to change.
GstPadProbeReturn KeepUpstreamAsItIs(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer /*unused*/) {
  return GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_RECONFIGURE ? GST_PAD_PROBE_DROP
                                                                                 : GST_PAD_PROBE_OK;
}

// On the queue's streaming thread: handed to the main loop through the bus.
void OnUnderrun(GstElement* queue, gpointer /*unused*/) {
  gst_element_post_message(
      queue, gst_message_new_application(GST_OBJECT(queue), gst_structure_new_empty(Cushion::kDryMessage)));
}

GstElementPtr Make(const char* factory, const char* name) {
  return AdoptElement(gst_element_factory_make(factory, name));
}

}  // namespace

Cushion::Cushion()
    : format_(Make("capsfilter", "kelvo-cushion-format")),
      queue_(Make("queue", "kelvo-cushion")),
      convert_in_(Make("audioconvert", "kelvo-stretch-in")),
      stretcher_(Make("pitch", "kelvo-stretch")),
      convert_out_(Make("audioconvert", "kelvo-stretch-out")) {
  const GstCapsPtr f32(gst_caps_from_string("audio/x-raw,format=" GST_AUDIO_NE(F32) ",layout=interleaved"));
  g_object_set(format_.get(), "caps", f32.get(), nullptr);
  // Bounded by time alone: a 320 kbit/s station and an 8 kHz one get the same seconds.
  g_object_set(queue_.get(), "max-size-time", static_cast<guint64>(GST_SECOND * kCapacity.count()),
               "max-size-bytes", 0U, "max-size-buffers", 0U, nullptr);
  g_signal_connect(queue_.get(), "underrun", G_CALLBACK(&OnUnderrun), nullptr);
  const GstPadPtr input(gst_element_get_static_pad(queue_.get(), "sink"));
  gst_pad_add_probe(input.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    &CountBuffer, &buffers_in_, nullptr);
  gst_pad_add_probe(input.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &NoteEnd, &ended_, nullptr);
  const GstPadPtr output(gst_element_get_static_pad(queue_.get(), "src"));
  gst_pad_add_probe(output.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &KeepUpstreamAsItIs, nullptr, nullptr);
}

void Cushion::AddTo(GstBin* bin, GstElement* next) {
  bin_ = bin;
  next_.reset(GST_ELEMENT(gst_object_ref(next)));
  gst_bin_add_many(bin, format_.get(), queue_.get(), nullptr);  // the bin takes references of its own
  gst_element_link_many(format_.get(), queue_.get(), next, nullptr);
}

std::chrono::nanoseconds Cushion::level() const {
  guint64 level = 0;
  g_object_get(queue_.get(), "current-level-time", &level, nullptr);
  return std::chrono::nanoseconds(level);
}

void Cushion::SetTempo(double tempo) {
  const bool changed = tempo != tempo_;
  tempo_ = tempo;
  if (!stretcher_ || !convert_in_ || !convert_out_ || bin_ == nullptr) {
    return;
  }
  if (stretching_) {
    if (changed) {
      g_object_set(stretcher_.get(), "tempo", static_cast<gfloat>(tempo), nullptr);
    }
    return;
  }
  // The stage takes its first 120 ms in before it gives anything out; with
  // less than kJoinLevel in hand the output could run dry meanwhile.
  if (tempo == 1.0 || inserting_ || level() < kJoinLevel) {
    return;
  }
  // Relinked where the queue's output is idle, between two buffers: the
  // stage starts with the next sample, so nothing is lost or played twice,
  // and its output's times carry on from the queue's.
  inserting_ = true;
  const GstPadPtr output(gst_element_get_static_pad(queue_.get(), "src"));
  insert_probe_ =
      gst_pad_add_probe(output.get(), GST_PAD_PROBE_TYPE_IDLE, &Cushion::InsertStage, this, nullptr);
}

// Runs on the queue's streaming thread, or at once on the caller's when the
// pad is idle already; only this class's elements are touched.
GstPadProbeReturn Cushion::InsertStage(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer data) {
  auto* self = static_cast<Cushion*>(data);
  g_object_set(self->stretcher_.get(), "tempo", static_cast<gfloat>(self->tempo_), nullptr);
  gst_bin_add_many(self->bin_, self->convert_in_.get(), self->stretcher_.get(), self->convert_out_.get(),
                   nullptr);
  gst_element_unlink(self->queue_.get(), self->next_.get());
  gst_element_link_many(self->queue_.get(), self->convert_in_.get(), self->stretcher_.get(),
                        self->convert_out_.get(), self->next_.get(), nullptr);
  gst_element_sync_state_with_parent(self->convert_out_.get());
  gst_element_sync_state_with_parent(self->stretcher_.get());
  gst_element_sync_state_with_parent(self->convert_in_.get());
  self->stretching_ = true;
  self->inserting_ = false;
  GST_DEBUG("stretching stage in the chain");
  return GST_PAD_PROBE_REMOVE;
}

void Cushion::Reset() {
  tempo_ = 1.0;
  ended_ = false;
  if (inserting_) {
    // No audio flows now, so the probe cannot be running.
    const GstPadPtr output(gst_element_get_static_pad(queue_.get(), "src"));
    gst_pad_remove_probe(output.get(), insert_probe_);
    inserting_ = false;
  }
  if (!stretching_) {
    return;
  }
  gst_element_unlink_many(queue_.get(), convert_in_.get(), stretcher_.get(), convert_out_.get(), next_.get(),
                          nullptr);
  for (const GstElementPtr* element : {&convert_in_, &stretcher_, &convert_out_}) {
    gst_element_set_state(element->get(), GST_STATE_NULL);
    gst_bin_remove(bin_, element->get());  // ours stays for the next time
  }
  gst_element_link(queue_.get(), next_.get());
  g_object_set(stretcher_.get(), "tempo", 1.0F, nullptr);
  stretching_ = false;
  GST_DEBUG("stretching stage out of the chain");
}

}  // namespace kelvo
