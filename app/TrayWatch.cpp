// The tray watch: a StatusNotifier host on the session bus (KDE, GNOME's AppIndicator extension, most panels),
// or an XEmbed tray manager on an X11 screen (older panels), checked at start and again whenever either side
// announces a change.
#include "TrayWatch.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>

#ifdef QV_HAVE_XCB
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#endif

namespace qv::app {

namespace {

const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");
constexpr int BusTimeout = 2000;  // ms; a watcher that does not answer counts as no tray

#ifdef QV_HAVE_XCB
// Null when there is no GUI application or it does not run on the X11 platform, which turns every
// XEmbed check below into "no tray".
xcb_connection_t* X11Connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Interns the name, creating the atom if the server lacks it; a failed round trip gives
// XCB_ATOM_NONE. The reply is allocated by xcb and freed here, null included.
xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}
#endif

}  // namespace

// An XEmbed tray manager that starts announces itself to every client with a MANAGER message on the root window.
class TTrayWatch::TEmbedFilter : public QAbstractNativeEventFilter {
public:
    // Resolves both atoms once; without an X11 connection Manager stays XCB_ATOM_NONE and the
    // filter lets every event pass untouched.
    explicit TEmbedFilter(TTrayWatch& watch) : Watch(watch) {
#ifdef QV_HAVE_XCB
        if (xcb_connection_t* connection = X11Connection()) {
            Manager = Atom(connection, "MANAGER");
            Selection = Atom(connection, "_NET_SYSTEM_TRAY_S0");
        }
#endif
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
#ifdef QV_HAVE_XCB
        if (Manager == XCB_ATOM_NONE || type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The high bit only marks an event sent by another client, as a tray manager sends
        // MANAGER, so it is masked off before the type is compared.
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
        const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
        // In a MANAGER message data32[1] is the selection just taken; only the screen-0 tray
        // selection counts. The recheck is queued so that its blocking round trips run after this
        // filter has returned.
        if (client->type == Manager && client->data.data32[1] == Selection)
            QMetaObject::invokeMethod(&Watch, &TTrayWatch::Recheck, Qt::QueuedConnection);
#else
        Q_UNUSED(type);
        Q_UNUSED(message);
#endif
        return false;  // Qt's own tray code wants it too
    }

private:
    TTrayWatch& Watch;
#ifdef QV_HAVE_XCB
    xcb_atom_t Manager = XCB_ATOM_NONE;
    xcb_atom_t Selection = XCB_ATOM_NONE;
#endif
};

// Two routes lead to Recheck: the watcher service gaining or losing an owner, and a host
// registering with it; without a session bus only the X11 route remains. Last starts from a direct
// check, and no signal is sent for it.
TTrayWatch::TTrayWatch(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        auto* services = new QDBusServiceWatcher(WatcherService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(services, &QDBusServiceWatcher::serviceOwnerChanged, this, &TTrayWatch::Recheck);
        // A watcher can come before the panel that hosts the icons.
        bus.connect(WatcherService, WatcherPath, WatcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
                    SLOT(Recheck()));
    }
    Filter = std::make_unique<TEmbedFilter>(*this);
    QCoreApplication::instance()->installNativeEventFilter(Filter.get());
    Last = StatusNotifierHost() || EmbedTray();
}

TTrayWatch::~TTrayWatch() {
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(Filter.get());
}

void TTrayWatch::Recheck() {
    const bool now = StatusNotifierHost() || EmbedTray();
    // Changed fires only on a flip: a watcher that restarts while a tray remains leaves now true
    // and emits nothing.
    if (now == Last) return;
    Last = now;
    Q_EMIT Changed(now);
}

bool TTrayWatch::StatusNotifierHost() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // No bus, no bus interface or no registered watcher means no host, and no call is sent.
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(WatcherService)) return false;
    QDBusMessage get = QDBusMessage::createMethodCall(WatcherService, WatcherPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << WatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    // Blocks for up to BusTimeout; an error reply, a timeout or an empty reply counts as no host,
    // and the property arrives wrapped in a D-Bus variant.
    const QDBusMessage reply = bus.call(get, QDBus::Block, BusTimeout);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
}

bool TTrayWatch::EmbedTray() {
#ifdef QV_HAVE_XCB
    xcb_connection_t* connection = X11Connection();
    if (!connection) return false;
    const xcb_atom_t selection = Atom(connection, "_NET_SYSTEM_TRAY_S0");
    if (selection == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    // An XEmbed tray exists while some client owns the screen-0 tray selection; a failed reply
    // counts as none.
    const bool owned = reply && reply->owner != XCB_NONE;
    std::free(reply);
    return owned;
#else
    return false;
#endif
}

}  // namespace qv::app
