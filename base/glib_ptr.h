#pragma once

// Owning handles for GLib references, for every layer above: no unref or
// free ever appears in control flow.

#include <glib-object.h>

#include <memory>
#include <utility>

namespace kelvo {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct GUriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// A GObject of a given type, with one reference owned.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GUriPtr = std::unique_ptr<GUri, GUriUnref>;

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

}  // namespace kelvo
