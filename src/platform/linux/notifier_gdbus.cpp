// org.freedesktop.Notifications over a session-bus connection of the notifier's own, whose
// signals arrive on the notifier's own main context.
#include <stdexcept>

#include <gio/gio.h>

#include "platform/notifier.hpp"

namespace lumorel::platform {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Bounds each method call to the service, so one that hangs holds the caller up for about five
// seconds.
constexpr int kCallTimeoutMs = 5000;

// Takes ownership of `error` and frees it after copying the message; null is allowed. It returns
// the exception, so the caller does the throwing.
std::runtime_error failure(const std::string& what, GError* error) {
    std::string text = what + ": " + (error && error->message ? error->message : "unknown error");
    if (error) g_error_free(error);
    return std::runtime_error(text);
}

// Signals and name changes queue on context_ and reach the callbacks when dispatch() iterates it,
// or while release() drains it. The state has no lock, so show() and dispatch() must not run at
// the same time; wake() is the call meant for other threads. Only the newest notification is
// tracked, by its id and one callback.
class GdbusNotifier final : public Notifier {
public:
    GdbusNotifier(const std::string& app_name, const std::string& bus_address)
        : app_name_(app_name), context_(g_main_context_new()) {
        // The connection and its signal subscriptions belong to this context.
        g_main_context_push_thread_default(context_);
        // A constructor that throws gets no destructor call, so what connect() had already set up
        // is released here. The context is popped on both ways out, since push and pop must pair
        // up.
        try {
            connect(bus_address);
        } catch (...) {
            g_main_context_pop_thread_default(context_);
            release();
            throw;
        }
        g_main_context_pop_thread_default(context_);
    }

    ~GdbusNotifier() override { release(); }

    bool available() const override { return ready_; }
    bool interactive() const override { return inline_reply_; }

    // Blocks until the service answers and throws when it is absent or refuses. `activated` later
    // receives the typed reply, or an empty string for a plain click.
    void show(const std::string& title, const std::string& body, const std::string& reply_hint,
              NotificationActivated activated) override {
        if (!ready_) throw std::runtime_error("no notification service: " + missing_);
        GVariantBuilder actions;
        // Actions are a flat list of key and label pairs: "default" with an empty label, then,
        // where supported, "inline-reply" with the hint as its label.
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "");
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
        if (inline_reply_) {
            g_variant_builder_add(&actions, "s", "inline-reply");
            g_variant_builder_add(&actions, "s", reply_hint.c_str());
            g_variant_builder_add(&hints, "{sv}", "x-kde-reply-placeholder-text",
                                  g_variant_new_string(reply_hint.c_str()));
        }
        // The title is plain text for every service; the body only where markup is off.
        const std::string shown_body = body_markup_ ? escape_notification_markup(body) : body;
        GError* error = nullptr;
        // last_id_ goes in as the id to replace: 0 on the first call makes a new notification, and
        // later calls take the place of the previous one. The -1 leaves the display time to the
        // service. Building the tuple also uses up both builders.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, kService, kPath, kInterface, "Notify",
            g_variant_new("(susssasa{sv}i)", app_name_.c_str(), last_id_, "", title.c_str(), shown_body.c_str(),
                          &actions, &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        // A failed call leaves last_id_ and activated_ alone, so the notification shown earlier
        // still reacts.
        if (!reply) throw failure("Notify failed", error);
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        last_id_ = id;
        activated_ = std::move(activated);
    }

    // The first iteration waits for an event or for wake(); the loop then handles whatever else is
    // ready without waiting.
    void dispatch() override {
        g_main_context_iteration(context_, TRUE);
        while (g_main_context_iteration(context_, FALSE)) {
        }
    }

    // Ends a wait in dispatch() from another thread. If none is in progress, the next one returns
    // without blocking, so a wake-up just before dispatch() is not lost.
    void wake() override { g_main_context_wakeup(context_); }

private:
    // Throws only when the bus cannot be reached. A missing notification service leaves ready_
    // false, and the watch picks it up later.
    void connect(const std::string& bus_address) {
        GError* error = nullptr;
        gchar* address = bus_address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                                             : g_strdup(bus_address.c_str());
        if (!address) throw failure("no session bus", error);
        // Opens a private connection instead of the shared one of the process, so release() can
        // close it without affecting other users of the bus.
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!connection_) throw failure("session bus connection failed", error);
        // With exit-on-close set, losing the bus would end the whole program.
        g_dbus_connection_set_exit_on_close(connection_, FALSE);

        // A service that starts after this program (or answers too late now) is taken when
        // its name gets an owner.
        watch_ =
            g_bus_watch_name_on_connection(connection_, kService, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           &GdbusNotifier::on_appeared, &GdbusNotifier::on_vanished, this, nullptr);
        ask_capabilities();

        action_sub_ =
            g_dbus_connection_signal_subscribe(connection_, kService, kInterface, "ActionInvoked", kPath, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, &GdbusNotifier::on_action, this, nullptr);
        reply_sub_ =
            g_dbus_connection_signal_subscribe(connection_, kService, kInterface, "NotificationReplied", kPath, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, &GdbusNotifier::on_reply, this, nullptr);
    }

    // GetCapabilities, which also starts a service the bus can start; the service is there
    // when it answers.
    void ask_capabilities() {
        GError* error = nullptr;
        GVariant* caps = g_dbus_connection_call_sync(connection_, kService, kPath, kInterface, "GetCapabilities",
                                                     nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                     kCallTimeoutMs, nullptr, &error);
        // No answer is not an exception: ready_ keeps its value and the reason is stored for the
        // message show() throws.
        if (!caps) {
            missing_ = error && error->message ? error->message : "no answer";
            if (error) g_error_free(error);
            return;
        }
        // Starts from nothing, because a service that replaced another may offer less than the one
        // before.
        inline_reply_ = body_markup_ = false;
        GVariantIter* iter = nullptr;
        g_variant_get(caps, "(as)", &iter);
        const gchar* cap = nullptr;
        // "&s" lends a pointer into `caps`, so the strings are used before it is unreferenced.
        while (g_variant_iter_next(iter, "&s", &cap)) {
            const std::string c = cap;
            if (c == "inline-reply") inline_reply_ = true;
            if (c == "body-markup") body_markup_ = true;
        }
        g_variant_iter_free(iter);
        g_variant_unref(caps);
        ready_ = true;
    }

    // Skips the question when connect() already got an answer. Otherwise the call blocks inside
    // dispatch() until the service replies or the timeout passes.
    static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        auto* notifier = static_cast<GdbusNotifier*>(self);
        if (!notifier->ready_) notifier->ask_capabilities();
    }

    // GLib also calls this when the name has no owner as the watch begins. Clearing ready_ makes
    // the next on_appeared ask for the capabilities again.
    static void on_vanished(GDBusConnection*, const gchar*, gpointer self) {
        auto* notifier = static_cast<GdbusNotifier*>(self);
        notifier->ready_ = false;
        notifier->missing_ = "the service has left the bus";
    }

    // Works on a half-built object and when called twice, since zero ids and null pointers are
    // skipped. The callbacks hold a bare `this`, so they are detached before the connection closes
    // and the context goes.
    void release() {
        if (watch_) {
            g_bus_unwatch_name(watch_);
            watch_ = 0;
        }
        if (connection_) {
            if (action_sub_) g_dbus_connection_signal_unsubscribe(connection_, action_sub_);
            if (reply_sub_) g_dbus_connection_signal_unsubscribe(connection_, reply_sub_);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
            connection_ = nullptr;
        }
        if (context_) {
            // What the unsubscriptions left to run on this context.
            while (g_main_context_iteration(context_, FALSE)) {
            }
            g_main_context_unref(context_);
            context_ = nullptr;
        }
    }

    // Signals for an older notification, or for one that another program sent, carry a different
    // id and are dropped.
    void activate(guint32 id, const std::string& reply) {
        if (id == 0 || id != last_id_ || !activated_) return;
        // Calls a copy, because the callback may call show(), which replaces activated_ while it
        // would still be running.
        NotificationActivated fn = activated_;
        fn(reply);
    }

    static void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer self) {
        // g_variant_get needs a matching type, so a signal of another shape is dropped before
        // unpacking.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const gchar* key = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &key);
        // Other keys are ignored; typed text comes through NotificationReplied and on_reply.
        if (std::string(key) == "default") static_cast<GdbusNotifier*>(self)->activate(id, "");
    }

    static void on_reply(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const gchar* text = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &text);
        static_cast<GdbusNotifier*>(self)->activate(id, text);
    }

    std::string app_name_;
    GMainContext* context_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    guint action_sub_ = 0;
    guint reply_sub_ = 0;
    guint watch_ = 0;
    // Set when GetCapabilities is answered, cleared when the service's name loses its owner.
    bool ready_ = false;
    std::string missing_;  // why the service is not there
    bool inline_reply_ = false;
    bool body_markup_ = false;
    // 0 until the first notification is shown; activate() ignores that value.
    guint32 last_id_ = 0;
    NotificationActivated activated_;
};

}  // namespace

std::unique_ptr<Notifier> create_notifier(const std::string& app_name, const std::string& bus_address) {
    return std::make_unique<GdbusNotifier>(app_name, bus_address);
}

}  // namespace lumorel::platform
