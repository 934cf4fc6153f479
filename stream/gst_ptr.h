#pragma once

// Owning handles for the GStreamer references the player holds, so that no
// unref ever appears in control flow; GLib's own are in base/glib_ptr.h.

#include <gst/gst.h>

#include <memory>
#include <utility>

#include "base/glib_ptr.h"

namespace kelvo {

struct GstObjectDeleter {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
struct GstMessageDeleter {
  void operator()(GstMessage* message) const { gst_message_unref(message); }
};
struct GstCapsDeleter {
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct GstEventDeleter {
  void operator()(GstEvent* event) const { gst_event_unref(event); }
};
struct GstTagListDeleter {
  void operator()(GstTagList* tags) const { gst_tag_list_unref(tags); }
};
struct GstSampleDeleter {
  void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};
template <typename T>
using GstObjectPtr = std::unique_ptr<T, GstObjectDeleter>;
using GstElementPtr = GstObjectPtr<GstElement>;
using GstBusPtr = GstObjectPtr<GstBus>;
using GstPadPtr = GstObjectPtr<GstPad>;
using GstElementFactoryPtr = GstObjectPtr<GstElementFactory>;
using GstMessagePtr = std::unique_ptr<GstMessage, GstMessageDeleter>;
using GstEventPtr = std::unique_ptr<GstEvent, GstEventDeleter>;
using GstClockPtr = GstObjectPtr<GstClock>;
using GstTagListPtr = std::unique_ptr<GstTagList, GstTagListDeleter>;
using GstCapsPtr = std::unique_ptr<GstCaps, GstCapsDeleter>;
using GstSamplePtr = std::unique_ptr<GstSample, GstSampleDeleter>;

// Takes ownership of a newly made element. Factories hand out floating
// references; sinking one first keeps the final unref from finalising a
// floating object, which GLib reports as a bug.
inline GstElementPtr AdoptElement(GstElement* element) {
  return GstElementPtr(element ? GST_ELEMENT(gst_object_ref_sink(element)) : nullptr);
}

// A bus watch on the default main context, removed when the owner goes.
class BusWatch {
 public:
  BusWatch() = default;
  BusWatch(GstBus* bus, GstBusFunc callback, gpointer user_data) : bus_(GST_BUS(gst_object_ref(bus))) {
    gst_bus_add_watch(bus_.get(), callback, user_data);
  }
  BusWatch(BusWatch&&) noexcept = default;
  BusWatch& operator=(BusWatch&& other) noexcept {
    if (this != &other) {
      Reset();
      bus_ = std::move(other.bus_);
    }
    return *this;
  }
  ~BusWatch() { Reset(); }

  void Reset() {
    if (bus_) {
      gst_bus_remove_watch(bus_.get());
      bus_.reset();
    }
  }

 private:
  GstBusPtr bus_;
};

}  // namespace kelvo
