#include "stream/lead_in_probe.h"

#include <gst/audio/audio.h>

#include <chrono>
#include <span>

#include "stream/gst_ptr.h"

GST_DEBUG_CATEGORY_EXTERN(kelvo_player_debug);
#define GST_CAT_DEFAULT kelvo_player_debug

namespace kelvo {
namespace {

// The element's output, whose offset moves its audio in time.
GstPadPtr OutputOf(GstElement* element) { return GstPadPtr(gst_element_get_static_pad(element, "src")); }

SampleFormat SampleFormatOf(const GstAudioInfo& audio) {
  switch (GST_AUDIO_INFO_FORMAT(&audio)) {
    case GST_AUDIO_FORMAT_S16:
      return SampleFormat::kS16;
    case GST_AUDIO_FORMAT_S32:
      return SampleFormat::kS32;
    case GST_AUDIO_FORMAT_F32:
      return SampleFormat::kF32;
    case GST_AUDIO_FORMAT_F64:
      return SampleFormat::kF64;
    default:
      return SampleFormat::kOther;
  }
}

// The silent lead-in of each play (see stream/lead_in.h) is dropped, and the
// audio after it moved back in time by as much: the sink, whose clock runs
// from the play's start, would otherwise hold it back by the same amount.
GstPadProbeReturn SkipLeadIn(GstPad* pad, GstPadProbeInfo* info, gpointer lead_in_data) {
  auto* lead_in = static_cast<LeadIn*>(lead_in_data);
  if (!lead_in->armed()) {
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const GstCapsPtr caps(gst_pad_get_current_caps(pad));
  GstAudioInfo audio;
  GstMapInfo map;
  bool silent = false;
  std::chrono::nanoseconds duration{0};
  if (caps && gst_audio_info_from_caps(&audio, caps.get()) && GST_AUDIO_INFO_BPF(&audio) > 0 &&
      gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    const guint64 frames = map.size / GST_AUDIO_INFO_BPF(&audio);
    duration = std::chrono::nanoseconds(
        gst_util_uint64_scale(frames, GST_SECOND, static_cast<guint64>(GST_AUDIO_INFO_RATE(&audio))));
    silent = IsSilent(std::as_bytes(std::span(map.data, map.size)), SampleFormatOf(audio));
    gst_buffer_unmap(buffer, &map);
  }
  switch (lead_in->Judge(silent, duration)) {
    case LeadIn::Verdict::kDrop:
      return GST_PAD_PROBE_DROP;
    case LeadIn::Verdict::kFirstKept:
      if (lead_in->skipped().count() > 0) {
        const GstElementPtr element(gst_pad_get_parent_element(pad));
        gst_pad_set_offset(OutputOf(element.get()).get(), -lead_in->skipped().count());
        GST_DEBUG("skipped %" G_GINT64_FORMAT " ms of silent lead-in",
                  static_cast<gint64>(lead_in->skipped().count() / 1000000));
      }
      return GST_PAD_PROBE_OK;
    case LeadIn::Verdict::kKeep:
      return GST_PAD_PROBE_OK;
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

void SkipLeadInAt(GstElement* element, LeadIn& lead_in) {
  const GstPadPtr input(gst_element_get_static_pad(element, "sink"));
  gst_pad_add_probe(input.get(), GST_PAD_PROBE_TYPE_BUFFER, &SkipLeadIn, &lead_in, nullptr);
}

void ArmLeadIn(GstElement* element, LeadIn& lead_in) {
  gst_pad_set_offset(OutputOf(element).get(), 0);
  lead_in.Arm();
}

}  // namespace kelvo
