/*
 * Decodes an embedded asset's bytes in memory through a GdkPixbufLoader; a missing asset or a
 * failed decode gives null.
 */
#include "shell/gtk/icon.hpp"

namespace qel::shell {

GdkPixbuf* icon_from_asset(const context::PageTable& pages, std::string_view key) {
  const context::AssetEntry* entry = pages.find(key);
  if (!entry) return nullptr;
  auto bytes = context::decode_asset(*entry);
  if (!bytes) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the picture it hands out, so this reference keeps it alive past the loader's
    // unref below.
    if (icon) g_object_ref(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

}  // namespace qel::shell
