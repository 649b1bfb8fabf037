#include "shell/gtk/tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qel::shell {

namespace fs = std::filesystem;

namespace {

// The tray icon's type. Where no tray host speaks StatusNotifierItem the indicator falls back
// to an XEmbed status icon whose left click only opens the menu; this one shows the window as
// well. The menu opens on the press and takes the pointer, so the release never reaches the
// icon: the window is shown on the press.
struct QelIndicator {
  AppIndicator parent;
};
struct QelIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(QelIndicator, qel_indicator, APP_INDICATOR_TYPE)

GtkStatusIcon* (*indicator_fallback)(AppIndicator*) = nullptr;
constexpr const char* kLeftClickKey = "qel-left-click";
constexpr const char* kMenuChoiceKey = "qel-menu-choice";

void on_status_icon_activate(GtkStatusIcon*, gpointer indicator) {
  auto* click = static_cast<std::function<void()>*>(g_object_get_data(G_OBJECT(indicator), kLeftClickKey));
  if (click) (*click)();
}

GtkStatusIcon* qel_indicator_fallback(AppIndicator* indicator) {
  GtkStatusIcon* icon = indicator_fallback ? indicator_fallback(indicator) : nullptr;
  if (icon) g_signal_connect(icon, "activate", G_CALLBACK(on_status_icon_activate), indicator);
  return icon;
}

void qel_indicator_class_init(QelIndicatorClass* klass) {
  AppIndicatorClass* base = APP_INDICATOR_CLASS(klass);
  indicator_fallback = base->fallback;
  base->fallback = qel_indicator_fallback;
}

void qel_indicator_init(QelIndicator*) {}

// Tray hosts report a primary click as the item's Activate call, which the indicator does not
// offer (it answers only the secondary one). The call is handed on as SecondaryActivate, whose
// target is "显示主界面": the window is shown and focused.
GDBusMessage* route_tray_activate(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") != 0 ||
      g_strcmp0(g_dbus_message_get_member(message), "Activate") != 0) {
    return message;
  }
  GDBusMessage* copy = g_dbus_message_copy(message, nullptr);
  if (!copy) return message;
  g_object_unref(message);
  g_dbus_message_set_member(copy, "SecondaryActivate");
  return copy;
}

template <class F>
void keep_on(gpointer object, const char* key, F fn) {
  g_object_set_data_full(G_OBJECT(object), key, new F(std::move(fn)), [](gpointer p) { delete static_cast<F*>(p); });
}

}  // namespace

Result<AppIndicator*> create_tray_icon(GdkPixbuf* icon, const char* title, TrayHandlers handlers) {
  // The indicator takes an icon file: the window icon, written to the user's runtime folder.
  fs::path dir = fs::path(g_get_user_runtime_dir()) / "qel-download-station";
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, ec);
  const fs::path icon_file = dir / "tray-icon.png";
  if (!gdk_pixbuf_save(icon, icon_file.c_str(), "png", nullptr, nullptr)) return fail("托盘图标创建失败");

  GtkWidget* menu = gtk_menu_new();
  keep_on(menu, kMenuChoiceKey, std::move(handlers.menu));
  struct Item {
    const char* id;
    const char* text;
  };
  GtkWidget* show_item = nullptr;
  for (const Item& item : {Item{"show", "显示主界面"}, Item{"check_update", "检查更新"}, Item{"quit", "退出"}}) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text);
    g_object_set_data(G_OBJECT(mi), "qel-id", const_cast<char*>(item.id));
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer menu_ptr) {
                       auto* choose = static_cast<std::function<void(std::string_view)>*>(
                           g_object_get_data(G_OBJECT(menu_ptr), kMenuChoiceKey));
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(m), "qel-id"));
                       if (choose && *choose) (*choose)(id ? id : "");
                     }),
                     menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    if (!show_item) show_item = mi;
  }
  gtk_widget_show_all(menu);

  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // The indicator uses this same shared connection; it stays open for the process.
    g_dbus_connection_add_filter(bus, route_tray_activate, nullptr, nullptr);
  }
  AppIndicator* tray = APP_INDICATOR(g_object_new(qel_indicator_get_type(), "id", "main-tray", "category",
                                                  "ApplicationStatus", "icon-name", icon_file.c_str(), nullptr));
  if (!tray) return fail("托盘图标创建失败");
  keep_on(tray, kLeftClickKey, std::move(handlers.left_click));
  app_indicator_set_title(tray, title);
  app_indicator_set_menu(tray, GTK_MENU(menu));
  // Where the tray host offers a direct activation, it shows the window like "显示主界面".
  app_indicator_set_secondary_activate_target(tray, show_item);
  app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

}  // namespace qel::shell
