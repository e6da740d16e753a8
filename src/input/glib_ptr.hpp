// Owning pointers for the GLib types this client holds.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace input {

// Each deleter gives up exactly one reference, so a pointer put in the aliases below must own one
// reference of its own.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GVariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
// GError has no reference count: g_error_free ends it, so an ErrorPtr must be its only owner.
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
// Frees one reference to a GMainContext.
struct GMainContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

using BusPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;
using FdListPtr = std::unique_ptr<GUnixFDList, GObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

}  // namespace input
