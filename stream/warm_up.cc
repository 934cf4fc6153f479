#include "stream/warm_up.h"

#include <gio/gio.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "stream/gst_ptr.h"
#include "stream/trust_check.h"

namespace kelvo {
namespace {

// playbin's GstPlayFlags, which no public header declares: audio only.
constexpr guint kPlayFlagAudio = 1U << 1;

// How long the silent play may take before it is given up (it takes tens of
// ms), and how often it looks whether it is still wanted.
constexpr auto kSilentPlayLimit = std::chrono::seconds(2);
constexpr GstClockTime kCancelPoll = 50 * GST_MSECOND;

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

// playbin's new source is the appsrc of "appsrc://": it is given the whole
// silence at once, then the end of the stream.
void FeedSilence(GstElement* /*playbin*/, GstElement* source, gpointer /*unused*/) {
  std::vector<std::uint8_t> silence = MakeSilentMp3();
  GstBuffer* buffer = gst_buffer_new_memdup(silence.data(), silence.size());
  GstFlowReturn result = GST_FLOW_OK;
  g_signal_emit_by_name(source, "push-buffer", buffer, &result);
  gst_buffer_unref(buffer);
  g_signal_emit_by_name(source, "end-of-stream", &result);
}

}  // namespace

bool PlaySilenceOffline(const std::atomic<bool>& cancelled) {
  const GstElementPtr playbin = AdoptElement(gst_element_factory_make("playbin", "kelvo-warm-up"));
  const GstElementPtr sink = AdoptElement(gst_element_factory_make("fakesink", nullptr));
  if (!playbin || !sink) {
    return false;
  }
  g_object_set(sink.get(), "sync", FALSE, nullptr);
  g_object_set(playbin.get(), "uri", "appsrc://", "flags", kPlayFlagAudio, "audio-sink", sink.get(), nullptr);
  g_signal_connect(playbin.get(), "source-setup", G_CALLBACK(&FeedSilence), nullptr);
  const GstBusPtr bus(gst_element_get_bus(playbin.get()));
  bool ended = false;
  if (gst_element_set_state(playbin.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
    const auto deadline = std::chrono::steady_clock::now() + kSilentPlayLimit;
    while (!cancelled.load() && std::chrono::steady_clock::now() < deadline) {
      const GstMessagePtr done(gst_bus_timed_pop_filtered(
          bus.get(), kCancelPoll, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
      if (done) {
        ended = GST_MESSAGE_TYPE(done.get()) == GST_MESSAGE_EOS;
        break;
      }
    }
  }
  gst_element_set_state(playbin.get(), GST_STATE_NULL);
  return ended;
}

// First what the first play would load: the system's trusted certificates,
// which the TLS backend parses into its default database (tens of ms, on a
// path where the connection waits for it), made the default behind a trust
// check so that no connection parses them again; the proxy resolver's
// modules; the plugins of the HTTPS source (with libsoup), the ICY reader,
// the parsers and the MP3 decoder. Then what it would do: a silent play.
// The handshake still checks the certificate against the same database.
void WarmUp(const std::atomic<bool>& cancelled) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) {
    return;
  }
  InstallTrustCheck();
  g_proxy_resolver_get_default();
  for (const char* name : {"souphttpsrc", "icydemux", "mpegaudioparse", "mpg123audiodec"}) {
    if (GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), name)) {
      if (GstPluginFeature* loaded = gst_plugin_feature_load(feature)) {
        gst_object_unref(loaded);
      }
      gst_object_unref(feature);
    }
  }
  if (!cancelled.load()) {
    PlaySilenceOffline(cancelled);
  }
}

}  // namespace kelvo
