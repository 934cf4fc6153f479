#pragma once

// Owning handles for the GLib and GStreamer references the player holds, so
// that no unref ever appears in control flow.

#include <gst/gst.h>

#include <memory>
#include <utility>

namespace kelvo {

struct GstObjectDeleter {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
struct GstMessageDeleter {
  void operator()(GstMessage* message) const { gst_message_unref(message); }
};
struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};

template <typename T>
using GstObjectPtr = std::unique_ptr<T, GstObjectDeleter>;
using GstElementPtr = GstObjectPtr<GstElement>;
using GstBusPtr = GstObjectPtr<GstBus>;
using GstPadPtr = GstObjectPtr<GstPad>;
using GstElementFactoryPtr = GstObjectPtr<GstElementFactory>;
using GstMessagePtr = std::unique_ptr<GstMessage, GstMessageDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// Takes ownership of a newly made element. Factories hand out floating
// references; sinking one first keeps the final unref from finalising a
// floating object, which GLib reports as a bug.
inline GstElementPtr AdoptElement(GstElement* element) {
  return GstElementPtr(element ? GST_ELEMENT(gst_object_ref_sink(element)) : nullptr);
}

// A main-loop source id (timeout, idle) that is removed when the owner goes.
class SourceId {
 public:
  SourceId() = default;
  explicit SourceId(guint id) : id_(id) {}
  SourceId(SourceId&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  SourceId& operator=(SourceId&& other) noexcept {
    if (this != &other) {
      Reset();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  SourceId(const SourceId&) = delete;
  SourceId& operator=(const SourceId&) = delete;
  ~SourceId() { Reset(); }

  explicit operator bool() const { return id_ != 0; }

  // Removes the source from its main context.
  void Reset() {
    if (id_ != 0) {
      g_source_remove(std::exchange(id_, 0));
    }
  }
  // Forgets the source without removing it: for a callback that is about to
  // return G_SOURCE_REMOVE, after which the id is no longer valid.
  void Release() { id_ = 0; }

 private:
  guint id_ = 0;
};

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
