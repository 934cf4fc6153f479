/*
 * Watch puts a probe on an HTTP source's output and marks its request as out. The first header
 * event or data to pass that probe marks the request answered and posts kAnsweredMessage, only
 * once. While Drop is set, the probe also discards the data.
 */
#include "stream/source_request.h"

#include "stream/gst_ptr.h"

namespace kelvo {
namespace {

bool IsHttpSource(GstElement* element) {
  // Sources are matched by type name alone, so other sources are neither watched nor counted as
  // HTTP errors.
  return g_strcmp0(G_OBJECT_TYPE_NAME(element), "GstSoupHTTPSrc") == 0;
}

}  // namespace

void SourceRequest::Reset() {
  sent_ = false;
  answered_ = false;
  dropping_ = false;
}

void SourceRequest::Watch(GstElement* source) {
  if (!IsHttpSource(source)) {
    return;
  }
  const GstPadPtr output(gst_element_get_static_pad(source, "src"));
  gst_pad_add_probe(output.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                 GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    &SourceRequest::OnSourceOutput, this, nullptr);
  sent_ = true;
}

bool SourceRequest::IsSourceError(GstMessage* message) {
  return GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && GST_IS_ELEMENT(GST_MESSAGE_SRC(message)) &&
         IsHttpSource(GST_ELEMENT(GST_MESSAGE_SRC(message)));
}

// On the source's streaming thread. The source sends the response's headers
// downstream before any data; whichever comes first, the answer is in.
GstPadProbeReturn SourceRequest::OnSourceOutput(GstPad* pad, GstPadProbeInfo* info, gpointer self_data) {
  auto* self = static_cast<SourceRequest*>(self_data);
  // Anything but a downstream event is a buffer or buffer list, since the probe's mask allows
  // nothing else.
  const bool data = (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) == 0;
  const bool answer =
      data || (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_CUSTOM_DOWNSTREAM_STICKY &&
               gst_event_has_name(GST_PAD_PROBE_INFO_EVENT(info), "http-headers"));
  // The exchange posts only for the first answer; once Answered() has recorded an error, no
  // message is posted.
  if (answer && !self->answered_.exchange(true)) {
    GstElement* source = GST_PAD_PARENT(pad);
    gst_element_post_message(
        source, gst_message_new_application(GST_OBJECT(source), gst_structure_new_empty(kAnsweredMessage)));
  }
  // Header events always pass, so downstream still gets them while data is dropped.
  return data && self->dropping_ ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

}  // namespace kelvo
