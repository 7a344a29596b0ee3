#pragma once
// The developer console's endpoint tiles: their pictures by the endpoint's state, the tile that shows the
// location under the name, and a list that stays readable while it is locked during a connection.

#include <QStringList>
#include <Qt>

class QFont;
class QListWidget;
class QListWidgetItem;

namespace qv::app {

// Item data of a tile: its second line, the endpoint's location.
inline constexpr int LocationRole = Qt::UserRole + 1;

// Gives the list its tile look: the two-line tiles, a selection that stays visible without the focus and
// while the list is locked.
void SetUpTileList(QListWidget* list);

// The lines a tile shows in a text area this wide: the name, then at most two lines of the location (its line
// breaks read as blanks); a line that does not fit, and a location longer than two lines, end in an ellipsis.
QStringList TileLines(const QString& name, const QString& location, const QFont& font, int width);

// Shows one of the endpoint pictures (TEndpointPicture) on the tile; an unchanged picture touches nothing.
void SetTilePicture(QListWidgetItem* item, int picture);

}  // namespace qv::app
