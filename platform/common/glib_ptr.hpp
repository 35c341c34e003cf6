#pragma once
// Owners of GLib objects: each releases its object with GLib's own call when it goes.
// Header only; whoever includes it builds and links against GLib.
#include <glib-object.h>
#include <glib.h>

#include <memory>

#include "base/scoped_handle.hpp"

namespace pordavix::platform {

// A reference to any GObject (widgets, pixbufs, indicators, notifications, ...).
template <typename T>
using GObjectPtr = std::unique_ptr<T, base::ReleaseWith<g_object_unref>>;
// Text and memory that GLib allocated for the caller.
template <typename T = gchar>
using GMallocPtr = std::unique_ptr<T, base::ReleaseWith<g_free>>;
using GErrorPtr = std::unique_ptr<GError, base::ReleaseWith<g_error_free>>;
using GBytesPtr = std::unique_ptr<GBytes, base::ReleaseWith<g_bytes_unref>>;
using GVariantPtr = std::unique_ptr<GVariant, base::ReleaseWith<g_variant_unref>>;
using GHashTablePtr = std::unique_ptr<GHashTable, base::ReleaseWith<g_hash_table_unref>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, base::ReleaseWith<g_main_loop_unref>>;
using GUriPtr = std::unique_ptr<GUri, base::ReleaseWith<g_uri_unref>>;

}  // namespace pordavix::platform
