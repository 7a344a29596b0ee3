#pragma once
// What the consoles and dialogs need of the main window. The main window implements it; in-process tests of a
// form give it a small fake, so a form's logic runs without the whole program.

#include <QIcon>
#include <QSize>
#include <QString>

#include <string>

class QWidget;

namespace qv::app {

// Tray pictures, set by the consoles only.
enum TTrayPicture : int { TrayIdle = 0, TrayRuntimeNotReady = 1, TrayConnected = 2, TrayDeveloperNotReady = 3 };
// Status pictures of the consoles' status lines.
enum TStatusPicture : int { StatusOk = 0, StatusFault = 1, StatusUnused = 2 };

class IShell {
public:
    virtual ~IShell() = default;

    // The error box: writes the text to the log as one entry, then shows it. The text is always shown and
    // logged literally (the "%s" rule): callers compose a finished text first.
    virtual void ErrorMessage(const QString& text) = 0;
    // Writes the preferences of the current mode (file, language value, autostart entry). Throws
    // std::runtime_error when the preference file cannot be written.
    virtual bool SavePreferences() = 0;
    // A new 10-character password; with store it becomes Preference.Password and is saved at once.
    virtual std::string GeneratePassword(bool store) = 0;
    // The tray icon's picture (TTrayPicture).
    virtual void SetTrayPicture(int index) = 0;
    virtual int TrayPicture() const = 0;
    // A picture of the status image list (TStatusPicture).
    virtual QIcon StatusPicture(int index) const = 0;
    // The installation's account identifier in the stored key-identifier form ("AB-12345678").
    virtual std::string AccountId() const = 0;
    // The main window (dialogs are centred on it).
    virtual QWidget* MainWindow() = 0;
    // The main window's client area, the console's own: a menu the window carries comes on top of it, and
    // the area is kept when the tray, and with it that menu, comes or goes.
    virtual void SetClientSize(const QSize& client) = 0;
};

}  // namespace qv::app
