#pragma once
// An IShell for in-process tests of one form: it records what the form asks of the main window (error texts,
// tray picture, saves, generated passwords) instead of showing or writing anything.

#include "Shell.h"

#include <QIcon>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <stdexcept>
#include <string>
#include <vector>

namespace qv::app {

class TFakeShell : public IShell {
public:
    void ErrorMessage(const QString& text) override { Errors << text; }
    bool SavePreferences() override {
        ++Saves;
        if (FailSave) throw std::runtime_error("Preference file cannot be written");
        return true;
    }
    std::string GeneratePassword(bool store) override {
        std::string password = NextPasswords.empty() ? std::string("Gen3rated!") : NextPasswords.front();
        if (!NextPasswords.empty()) NextPasswords.erase(NextPasswords.begin());
        Generated.push_back({password, store});
        if (store) SavePreferences();
        return password;
    }
    void SetTrayPicture(int index) override {
        Tray = index;
        TrayHistory.push_back(index);
    }
    int TrayPicture() const override { return Tray; }
    QIcon StatusPicture(int index) const override {
        return QIcon(index == StatusOk ? QStringLiteral(":/icons/status-ok.svg")
                                       : index == StatusFault ? QStringLiteral(":/icons/status-fault.svg")
                                                              : QStringLiteral(":/icons/status-unused.svg"));
    }
    std::string AccountId() const override { return Account; }
    QWidget* MainWindow() override { return &Window; }
    void SetClientSize(const QSize& client) override { Window.resize(client); }

    struct TGenerated {
        std::string Password;
        bool Store;
    };

    QStringList Errors;                     // every error-box text, in order
    int Saves = 0;                          // SavePreferences calls
    bool FailSave = false;                  // SavePreferences throws, as a write failure does
    std::vector<std::string> NextPasswords; // what GeneratePassword hands out next (then "Gen3rated!")
    std::vector<TGenerated> Generated;
    int Tray = TrayIdle;
    std::vector<int> TrayHistory;
    std::string Account = "DV-00000001";
    QWidget Window; // stands for the main window (dialogs centre on it)
};

}  // namespace qv::app
