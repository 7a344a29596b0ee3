#include "EndpointTiles.h"

#include "Developer.h"

#include <QApplication>
#include <QFontMetrics>
#include <QIcon>
#include <QListWidget>
#include <QListWidgetItem>
#include <QPalette>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTextLayout>

#include <algorithm>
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

constexpr int TileTextLines = 3; // the title and two lines of location

QStyle* TileStyle(const QStyleOptionViewItem& tile) {
    return tile.widget ? tile.widget->style() : QApplication::style();
}

// Tiles: the endpoint's name as title, its location on the two lines below. Every tile has the same size
// whatever its text: the list takes one tile's size for all of them.
class TTileDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem tile = option;
        initStyleOption(&tile, index);
        tile.text = QStringList(TileTextLines, QStringLiteral("X")).join(QChar(QChar::LineSeparator));
        return TileStyle(tile)->sizeFromContents(QStyle::CT_ItemViewItem, &tile, QSize(), tile.widget);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem tile = option;
        initStyleOption(&tile, index);
        QStyle* style = TileStyle(tile);
        // The style draws the text inside its text rectangle less a margin on either side.
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tile.widget) + 1;
        const int width =
            style->subElementRect(QStyle::SE_ItemViewItemText, &tile, tile.widget).width() - 2 * margin;
        tile.text = TileLines(tile.text, index.data(LocationRole).toString(), tile.font, width)
                        .join(QChar(QChar::LineSeparator));
        style->drawControl(QStyle::CE_ItemViewItem, &tile, painter, tile.widget);
    }
};

}  // namespace

QStringList TileLines(const QString& name, const QString& location, const QFont& font, int width) {
    const QFontMetrics metrics(font);
    QStringList lines{metrics.elidedText(name, Qt::ElideRight, width)};
    QString rest = location;
    for (const QChar breakChar :
         {QChar(u'\n'), QChar(u'\r'), QChar(QChar::LineSeparator), QChar(QChar::ParagraphSeparator)})
        rest.replace(breakChar, QLatin1Char(' '));
    rest = rest.trimmed();
    if (rest.isEmpty()) return lines;

    // The first line breaks where the text would wrap; the second takes the rest, cut to fit.
    QTextLayout layout(rest, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    first.setLineWidth(width);
    layout.endLayout();
    const int firstLength = std::max(1, first.textLength());
    lines << rest.left(firstLength).trimmed();
    rest = rest.mid(firstLength).trimmed();
    if (!rest.isEmpty()) lines << metrics.elidedText(rest, Qt::ElideRight, width);
    return lines;
}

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
