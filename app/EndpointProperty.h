#pragma once
// The endpoint editor: a modal dialog for an endpoint's name, location, key identifier, password and tunnels.
// (Placeholder with the contract the console relies on; the editor's own work replaces the rest.)

#include "AppContext.h"

#include <QDialog>

namespace qv {
class TDeveloper;
}

namespace qv::app {

class IShell;

class TEndpointPropertyForm : public QDialog {
    Q_OBJECT
public:
    TEndpointPropertyForm(IShell& shell, TAppContext& context, QWidget* parent = nullptr);

    // The endpoint to edit (not owned); a new one has an empty service identifier.
    TDeveloper* Endpoint = nullptr;
    // Shows the dialog modally (loading the endpoint on every show); returns mrOk or mrCancel.
    int ShowModal();

private:
    IShell& Shell;
    TAppContext& Context;
};

}  // namespace qv::app
