#include "EndpointTiles.h"

#include "Developer.h"

#include <QIcon>
#include <QListWidget>
#include <QListWidgetItem>
#include <QPalette>
#include <QStyledItemDelegate>

#include <vector>

namespace qv::app {

namespace {

const char* const EndpointPictureFiles[] = {":/icons/endpoint-offline.svg", ":/icons/endpoint-online.svg",
                                            ":/icons/endpoint-busy.svg", ":/icons/endpoint-connected.svg"};

QIcon EndpointPictureIcon(int index) {
    static std::vector<QIcon> pictures;
    if (pictures.empty())
        for (const char* file : EndpointPictureFiles) {
            // The picture is the endpoint's state: it keeps its colours while the list is locked during a
            // connection, so the connected endpoint stays plain to see.
            QIcon icon(QString::fromLatin1(file));
            icon.addFile(QString::fromLatin1(file), {}, QIcon::Disabled);
            pictures.push_back(icon);
        }
    return pictures.at(static_cast<std::size_t>(index));
}

// Tiles: the endpoint's name as title, its location on the line below.
class TTileDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        const QString location = index.data(LocationRole).toString();
        if (location.isEmpty()) return;
        option->text += QChar(QChar::LineSeparator) + location;
        option->features |= QStyleOptionViewItem::WrapText;
    }
};

}  // namespace

void SetUpTileList(QListWidget* list) {
    list->setItemDelegate(new TTileDelegate(list));
    QPalette palette = list->palette();
    // The selection stays visible while the list has no focus, and while it is locked during a connection,
    // where it marks the connected endpoint.
    for (const QPalette::ColorGroup group : {QPalette::Inactive, QPalette::Disabled}) {
        palette.setBrush(group, QPalette::Highlight, palette.brush(QPalette::Active, QPalette::Highlight));
        palette.setBrush(group, QPalette::HighlightedText,
                         palette.brush(QPalette::Active, QPalette::HighlightedText));
    }
    list->setPalette(palette);
}

// Only a change touches the item: each new icon repaints the list, and the refresh runs every second.
void SetTilePicture(QListWidgetItem* item, int picture) {
    const QVariant shown = item->data(TilePictureRole);
    if (shown.isValid() && shown.toInt() == picture) return;
    item->setIcon(EndpointPictureIcon(picture));
    item->setData(TilePictureRole, picture);
}

}  // namespace qv::app
