#include "support/status_notifier_host.h"

#include <gio/gio.h>

#include <mutex>
#include <thread>

namespace testsupport {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr int kCallTimeoutMs = 10000;

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct variantRef {
  GVariant* v = nullptr;
  explicit variantRef(GVariant* value) : v(value) {}
  ~variantRef() {
    if (v != nullptr) g_variant_unref(v);
  }
  variantRef(const variantRef&) = delete;
  variantRef& operator=(const variantRef&) = delete;
};

std::string takeError(GError* err) {
  std::string text = err != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return text;
}

}  // namespace

struct StatusNotifierHost::state {
  GDBusConnection* conn = nullptr;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GDBusNodeInfo* info = nullptr;
  guint registration = 0;
  std::thread thread;
  std::string error;

  mutable std::mutex mu;
  std::vector<Item> items;

  // A call on the bus; the reply or the error's text. `params` may be
  // floating.
  std::expected<std::unique_ptr<variantRef>, std::string> call(const std::string& service, const std::string& path,
                                                               const char* iface, const char* method, GVariant* params,
                                                               const char* replyType) const {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn, service.c_str(), path.c_str(), iface, method, params,
                                                  replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    if (reply == nullptr) return std::unexpected(std::string(method) + ": " + takeError(err));
    return std::make_unique<variantRef>(reply);
  }

  static void onCall(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<state*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      // An icon names either its object path (served by the caller) or a
      // bus name (with the usual object path).
      Item item = arg[0] == '/' ? Item{sender, arg} : Item{arg, "/StatusNotifierItem"};
      {
        std::lock_guard lock(self->mu);
        self->items.push_back(item);
      }
      const std::string id = item.service + item.path;
      g_dbus_connection_emit_signal(conn, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", id.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                         gpointer data) {
    auto* self = static_cast<state*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mu);
    for (const auto& i : self->items) g_variant_builder_add(&b, "s", (i.service + i.path).c_str());
    return g_variant_builder_end(&b);
  }
};

StatusNotifierHost::StatusNotifierHost(const std::string& busAddress) : s_(std::make_unique<state>()) {
  GError* err = nullptr;
  s_->conn = g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (s_->conn == nullptr) {
    s_->error = "connect to the session bus: " + takeError(err);
    return;
  }
  s_->info = g_dbus_node_info_new_for_xml(kWatcherXml, &err);
  if (s_->info == nullptr) {
    s_->error = "watcher interface: " + takeError(err);
    return;
  }
  // Calls to the watcher are served on a thread of its own, from its own
  // main context.
  s_->ctx = g_main_context_new();
  s_->loop = g_main_loop_new(s_->ctx, FALSE);
  static const GDBusInterfaceVTable vtable = {&state::onCall, &state::onGet, nullptr, {}};
  g_main_context_push_thread_default(s_->ctx);
  s_->registration = g_dbus_connection_register_object(s_->conn, kWatcherPath, s_->info->interfaces[0], &vtable,
                                                       s_.get(), nullptr, &err);
  g_main_context_pop_thread_default(s_->ctx);
  if (s_->registration == 0) {
    s_->error = "export the watcher: " + takeError(err);
    return;
  }
  s_->thread = std::thread([loop = s_->loop] { g_main_loop_run(loop); });

  // The name last, once calls to it can be served: 4 = do not queue,
  // 1 = now the owner.
  auto owned = s_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                        g_variant_new("(su)", kWatcherName, 4u), "(u)");
  if (!owned) {
    s_->error = owned.error();
    return;
  }
  const auto& reply = *owned;
  guint32 result = 0;
  g_variant_get(reply->v, "(u)", &result);
  if (result != 1) s_->error = "the watcher's name is taken (RequestName answered " + std::to_string(result) + ")";
}

StatusNotifierHost::~StatusNotifierHost() {
  if (s_->thread.joinable()) {
    // Quit from inside the loop: a quit asked before the loop has started
    // running would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        s_->loop, nullptr);
    g_source_attach(quit, s_->ctx);
    g_source_unref(quit);
    s_->thread.join();
  }
  if (s_->registration != 0) g_dbus_connection_unregister_object(s_->conn, s_->registration);
  if (s_->conn != nullptr) {
    g_dbus_connection_close_sync(s_->conn, nullptr, nullptr);
    g_object_unref(s_->conn);
  }
  if (s_->info != nullptr) g_dbus_node_info_unref(s_->info);
  if (s_->loop != nullptr) g_main_loop_unref(s_->loop);
  if (s_->ctx != nullptr) g_main_context_unref(s_->ctx);
}

const std::string& StatusNotifierHost::error() const { return s_->error; }

std::vector<StatusNotifierHost::Item> StatusNotifierHost::items() const {
  std::lock_guard lock(s_->mu);
  return s_->items;
}

bool StatusNotifierHost::present(const std::string& service) const {
  auto r = s_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", service.c_str()), "(b)");
  if (!r) return false;
  const auto& reply = *r;
  gboolean has = FALSE;
  g_variant_get(reply->v, "(b)", &has);
  return has != FALSE;
}

std::expected<std::string, std::string> StatusNotifierHost::property(const Item& item, const std::string& name) const {
  auto r = s_->call(item.service, item.path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kItemInterface, name.c_str()), "(v)");
  if (!r) return std::unexpected(r.error());
  const auto& reply = *r;
  variantRef value(g_variant_get_child_value(reply->v, 0));
  variantRef inner(g_variant_get_variant(value.v));
  if (!g_variant_is_of_type(inner.v, G_VARIANT_TYPE_STRING) &&
      !g_variant_is_of_type(inner.v, G_VARIANT_TYPE_OBJECT_PATH)) {
    return std::unexpected(name + " is of type " + g_variant_get_type_string(inner.v));
  }
  return std::string(g_variant_get_string(inner.v, nullptr));
}

std::expected<std::vector<TrayMenuEntry>, std::string> StatusNotifierHost::menu(const Item& item) const {
  auto menuPath = property(item, "Menu");
  if (!menuPath) return std::unexpected(menuPath.error());
  // The whole tree from the root (id 0), all properties.
  auto r = s_->call(item.service, *menuPath, kMenuInterface, "GetLayout",
                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!r) return std::unexpected(r.error());
  const auto& reply = *r;
  variantRef root(g_variant_get_child_value(reply->v, 1));
  variantRef children(g_variant_get_child_value(root.v, 2));
  std::vector<TrayMenuEntry> out;
  for (gsize i = 0; i < g_variant_n_children(children.v); ++i) {
    variantRef boxed(g_variant_get_child_value(children.v, i));
    variantRef node(g_variant_get_variant(boxed.v));
    if (!g_variant_is_of_type(node.v, G_VARIANT_TYPE("(ia{sv}av)"))) {
      return std::unexpected(std::string("a menu entry of type ") + g_variant_get_type_string(node.v));
    }
    variantRef props(g_variant_get_child_value(node.v, 1));
    TrayMenuEntry e;
    g_variant_get_child(node.v, 0, "i", &e.id);
    const gchar* text = nullptr;
    if (g_variant_lookup(props.v, "label", "&s", &text)) e.label = text;
    if (g_variant_lookup(props.v, "type", "&s", &text)) e.separator = g_strcmp0(text, "separator") == 0;
    gboolean flag = TRUE;
    if (g_variant_lookup(props.v, "enabled", "b", &flag)) e.enabled = flag != FALSE;
    flag = TRUE;
    if (g_variant_lookup(props.v, "visible", "b", &flag)) e.visible = flag != FALSE;
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<void, std::string> StatusNotifierHost::click(const Item& item, int id) const {
  auto menuPath = property(item, "Menu");
  if (!menuPath) return std::unexpected(menuPath.error());
  auto r = s_->call(item.service, *menuPath, kMenuInterface, "Event",
                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace testsupport
