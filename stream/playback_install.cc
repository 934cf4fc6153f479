#include "stream/playback_install.h"

#include <gio/gio.h>
#include <gst/gst.h>

#include <array>
#include <string>

#include "core/run_time_error.h"
#include "stream/gst_ptr.h"

namespace kelvo {
namespace {

constexpr const char* kStartStep = "Starting the audio player";

// What playing any stream a station may send needs (MP3, AAC, Ogg Vorbis,
// Opus and FLAC, HLS), and the Debian package that brings it. A row with two
// names is satisfied by either. Rows are checked in order, so a machine
// missing several packages is told of the most basic one first.
struct RequiredFeature {
  std::array<const char*, 2> names;
  const char* what;
  const char* package;
};
constexpr RequiredFeature kRequiredFeatures[] = {
    {{"playbin", nullptr}, "playback bin (playbin)", "gstreamer1.0-plugins-base"},
    {{"audio/mpeg", nullptr}, "MP3 type finder", "gstreamer1.0-plugins-base"},
    {{"audio/aac", nullptr}, "AAC type finder", "gstreamer1.0-plugins-base"},
    {{"application/ogg", nullptr}, "Ogg type finder", "gstreamer1.0-plugins-base"},
    {{"application/x-hls", nullptr}, "HLS playlist type finder", "gstreamer1.0-plugins-base"},
    {{"audioconvert", nullptr}, "audio converter (audioconvert)", "gstreamer1.0-plugins-base"},
    {{"volume", nullptr}, "volume element (volume)", "gstreamer1.0-plugins-base"},
    {{"oggdemux", nullptr}, "Ogg demuxer (oggdemux)", "gstreamer1.0-plugins-base"},
    {{"vorbisdec", nullptr}, "Vorbis decoder (vorbisdec)", "gstreamer1.0-plugins-base"},
    {{"opusdec", nullptr}, "Opus decoder (opusdec)", "gstreamer1.0-plugins-base"},
    {{"souphttpsrc", nullptr}, "HTTPS source (souphttpsrc)", "gstreamer1.0-plugins-good"},
    {{"icydemux", nullptr}, "song title reader (icydemux)", "gstreamer1.0-plugins-good"},
    {{"mpegaudioparse", nullptr}, "MP3 parser (mpegaudioparse)", "gstreamer1.0-plugins-good"},
    {{"mpg123audiodec", nullptr}, "MP3 decoder (mpg123audiodec)", "gstreamer1.0-plugins-good"},
    {{"aacparse", nullptr}, "AAC parser (aacparse)", "gstreamer1.0-plugins-good"},
    {{"flacdec", nullptr}, "FLAC decoder (flacdec)", "gstreamer1.0-plugins-good"},
    {{"autoaudiosink", nullptr}, "audio output chooser (autoaudiosink)", "gstreamer1.0-plugins-good"},
    {{"pulsesink", "alsasink"}, "audio output (pulsesink)", "gstreamer1.0-pulseaudio"},
    {{"faad", nullptr}, "AAC decoder (faad)", "gstreamer1.0-plugins-bad"},
    {{"hlsdemux", nullptr}, "HLS demuxer (hlsdemux)", "gstreamer1.0-plugins-bad"},
    {{"tsdemux", nullptr}, "MPEG-TS demuxer (tsdemux)", "gstreamer1.0-plugins-bad"},
};

// Ranks this process gives to elements, whatever else is installed. The
// decoder playbin takes for each format maps a small library of its own,
// where libav's decoders (equal or higher in rank, installed on many desktops)
// map all of FFmpeg's libraries into the player; faad also decodes HE-AAC
// (SBR and parametric stereo). hlsdemux2 works only under playbin3: playbin
// tries it first, fails to start it and only then falls back to hlsdemux.
struct RankOverride {
  const char* name;
  guint rank;
};
constexpr RankOverride kRankOverrides[] = {
    {"mpg123audiodec", GST_RANK_PRIMARY + 1},
    {"faad", GST_RANK_PRIMARY + 1},
    {"hlsdemux2", GST_RANK_NONE},
};

bool HasFeature(GstRegistry* registry, const RequiredFeature& feature) {
  for (const char* name : feature.names) {
    if (name != nullptr && gst_registry_check_feature_version(registry, name, 1, 0, 0)) {
      return true;
    }
  }
  return false;
}

// Ranks live in this process's registry only: neither the registry cache nor
// the web view's own processes see the change.
// libav's type finders recognise formats no station sends, yet whenever the
// MP3 finder is less than certain (a stream joined mid-frame) typefinding
// runs every finder, and theirs map all of FFmpeg into the player.
constexpr const char* kUnwantedTypeFinderPlugin = "libav";

void RemoveUnwantedTypeFinders(GstRegistry* registry) {
  GList* features = gst_registry_get_feature_list_by_plugin(registry, kUnwantedTypeFinderPlugin);
  for (GList* item = features; item != nullptr; item = item->next) {
    auto* feature = static_cast<GstPluginFeature*>(item->data);
    if (GST_IS_TYPE_FIND_FACTORY(feature)) {
      gst_registry_remove_feature(registry, feature);
    }
  }
  gst_plugin_feature_list_free(features);
}

void OverrideRanks(GstRegistry* registry) {
  for (const RankOverride& override : kRankOverrides) {
    const GstObjectPtr<GstPluginFeature> feature(gst_registry_lookup_feature(registry, override.name));
    if (feature) {
      gst_plugin_feature_set_rank(feature.get(), override.rank);
    }
  }
}

}  // namespace

[[noreturn]] void ThrowMissing(std::string_view what, std::string_view package) {
  throw RunTimeError(kStartStep, "this computer cannot play the radio: GStreamer has no " +
                                     std::string(what) + ". Install the Debian package " +
                                     std::string(package) + ".");
}

void RequireWorkingInstall() {
  if (!gst_is_initialized()) {
    GError* raw_error = nullptr;
    const gboolean ok = gst_init_check(nullptr, nullptr, &raw_error);
    const GErrorPtr error(raw_error);
    if (!ok) {
      throw RunTimeError(kStartStep, std::string("GStreamer could not start: ") +
                                         (error ? error->message : "unknown error"));
    }
  }

  GstRegistry* registry = gst_registry_get();
  for (const RequiredFeature& feature : kRequiredFeatures) {
    if (!HasFeature(registry, feature)) {
      ThrowMissing(feature.what, feature.package);
    }
  }
  if (!g_tls_backend_supports_tls(g_tls_backend_get_default())) {
    throw RunTimeError(kStartStep,
                       "this computer cannot play the radio: GLib has no TLS support for HTTPS. "
                       "Install the Debian package glib-networking.");
  }
  OverrideRanks(registry);
  RemoveUnwantedTypeFinders(registry);
}

}  // namespace kelvo
