#pragma once
// Whether the desktop has a tray for the program's icon, and when that changes. A desktop may have none (GNOME
// without an extension), or get one while the program runs. Qt decides once per process, when the first tray
// icon is made or asked about, whether its icons go over D-Bus: so the program asks this watch, never Qt, and
// makes its icon only once a tray is there.

#include <QObject>

#include <memory>

namespace qv::app {

class TTrayWatch : public QObject {
    Q_OBJECT
public:
    explicit TTrayWatch(QObject* parent = nullptr);
    ~TTrayWatch() override;

    // A StatusNotifier host on the session bus, or (X11) an XEmbed tray manager on the screen.
    bool Available() const { return Last; }

Q_SIGNALS:
    void Changed(bool available);

private Q_SLOTS:
    void Recheck();

private:
    static bool StatusNotifierHost();
    static bool EmbedTray();

    class TEmbedFilter;
    std::unique_ptr<TEmbedFilter> Filter;
    bool Last = false;
};

}  // namespace qv::app
