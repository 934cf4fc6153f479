#include "stream/warm_up.h"

#include <gio/gio.h>

#include <cstdint>
#include <vector>

#include "stream/gst_ptr.h"
#include "stream/trust_check.h"

namespace kelvo {
namespace {

// Half a second of MPEG-1 Layer III silence, stereo, 44.1 kHz, 128 kbit/s:
// frames of 417 bytes, each a header and nothing but zeros after it (no
// scale factors, no Huffman data).
std::vector<std::uint8_t> MakeSilentMp3() {
  constexpr std::size_t kFrameBytes = 417;
  constexpr int kFrames = 20;
  std::vector<std::uint8_t> data(kFrameBytes * kFrames, 0);
  for (std::size_t at = 0; at < data.size(); at += kFrameBytes) {
    data[at] = 0xFF;      // frame sync
    data[at + 1] = 0xFB;  // sync, MPEG-1, Layer III, no CRC
    data[at + 2] = 0x90;  // 128 kbit/s, 44.1 kHz, no padding
    data[at + 3] = 0x00;  // stereo
  }
  return data;
}

// What the first play makes, in the order it does, besides playbin's own
// bins: the connection's HTTPS source and the sink it hands its bytes to, the
// stream's source in playbin (the rehearsal's too), the MP3 parser and
// decoder, and playbin's audio conversion.
constexpr const char* kFirstPlayElements[] = {
    "souphttpsrc", "appsink", "appsrc", "mpegaudioparse", "mpg123audiodec", "audioconvert", "audioresample"};

// Loads a plugin feature's plugin, once per process.
void LoadPlugin(gpointer feature) {
  if (GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(feature))) {
    gst_object_unref(loaded);
  }
}

}  // namespace

void FeedSilence(GstElement* appsrc) {
  const std::vector<std::uint8_t> silence = MakeSilentMp3();
  GstBuffer* buffer = gst_buffer_new_memdup(silence.data(), silence.size());
  GstFlowReturn result = GST_FLOW_OK;
  g_signal_emit_by_name(appsrc, "push-buffer", buffer, &result);
  gst_buffer_unref(buffer);
  g_signal_emit_by_name(appsrc, "end-of-stream", &result);
}

// The system's trusted certificates, which the TLS backend parses into its
// default database (tens of ms, on a path where the connection waits for
// it), made the default behind a trust check so that no connection parses
// them again (the handshake still checks the certificate against the same
// database); the proxy resolver's modules; then every element the first
// play makes, each made once so that its plugin is loaded and its class set
// up, the plugins of all the type finders, which playbin runs the stream through,
// and that of the audio sink the system prefers.
void WarmUp(const std::atomic<bool>& cancelled) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) {
    return;
  }
  InstallTrustCheck();
  g_proxy_resolver_get_default();
  for (const char* name : kFirstPlayElements) {
    if (cancelled.load()) {
      return;
    }
    AdoptElement(gst_element_factory_make(name, nullptr));
  }
  GList* type_finders = gst_type_find_factory_get_list();
  g_list_foreach(
      type_finders, [](gpointer feature, gpointer /*unused*/) { LoadPlugin(feature); }, nullptr);
  gst_plugin_feature_list_free(type_finders);
  // autoaudiosink tries the sinks in this order and keeps the first that works.
  GList* audio_sinks = gst_element_factory_list_get_elements(
      GST_ELEMENT_FACTORY_TYPE_SINK | GST_ELEMENT_FACTORY_TYPE_MEDIA_AUDIO, GST_RANK_MARGINAL);
  audio_sinks = g_list_sort(audio_sinks, gst_plugin_feature_rank_compare_func);
  if (audio_sinks != nullptr) {
    LoadPlugin(audio_sinks->data);
  }
  gst_plugin_feature_list_free(audio_sinks);
}

}  // namespace kelvo
