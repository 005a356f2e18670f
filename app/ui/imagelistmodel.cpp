/*
 * Holds the image rows in a vector kept sorted by display name and serves them to a two-column
 * view. Rows enter only through AddSorted and leave through RemoveRows or Clear. Each of these is
 * wrapped in the matching begin/end notifications, so attached views stay in step with the vector.
 * Compare chooses between the locale collator and the core's CompareDisplayNames, and icons are
 * looked up once per extension and then kept in a cache.
 */
#include "imagelistmodel.h"

#include <QFileInfo>
#include <QLocale>
#include <algorithm>

#include "qtpaths.h"

namespace morvane {

namespace {

QString ToQString(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

}  // namespace

ImageListModel::ImageListModel(QObject* parent)
    : QAbstractTableModel(parent),
      m_collator(QLocale()),
      m_cLocale(QLocale().language() == QLocale::C) {
    m_collator.setCaseSensitivity(Qt::CaseSensitive);
    // With numeric mode off, "img10" sorts before "img2", since the names are compared character
    // by character.
    m_collator.setNumericMode(false);
}

int ImageListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

int ImageListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 2;
}

QVariant ImageListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const ImageEntry& entry = m_rows[size_t(index.row())];
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        // Both columns show the full path as their tooltip; the display text is the name in column
        // 0 and the size text in column 1.
        if (role == Qt::ToolTipRole)
            return FromPath(entry.FullPath);
        return ToQString(index.column() == 0 ? entry.DisplayName : entry.SizeText);
    }
    if (role == Qt::DecorationRole && index.column() == 0)
        return IconFor(entry);
    return {};
}

QVariant ImageListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == 0 ? QStringLiteral("Name") : QStringLiteral("Image Size");
}

int ImageListModel::Compare(std::string_view a, std::string_view b) const {
    if (m_cLocale)
        return CompareDisplayNames(a, b);
    return m_collator.compare(ToQString(a), ToQString(b));
}

int ImageListModel::AddSorted(ImageEntry entry) {
    // upper_bound places the new row after every row that compares equal, so among equal names the
    // earlier additions stay first.
    auto place = std::upper_bound(m_rows.begin(), m_rows.end(), entry,
                                  [this](const ImageEntry& a, const ImageEntry& b) {
                                      return Compare(a.DisplayName, b.DisplayName) < 0;
                                  });
    const int row = int(place - m_rows.begin());
    beginInsertRows({}, row, row);
    m_rows.insert(place, std::move(entry));
    endInsertRows();
    return row;
}

void ImageListModel::RemoveRows(std::vector<int> rows) {
    // The list is sorted descending, duplicates are removed, then out-of-range indexes are
    // dropped. For example, {2, 5, 3, 3, 9} with 6 rows becomes {5, 3, 2}, and the loop removes
    // row 5, then rows 2 to 3.
    std::sort(rows.begin(), rows.end(), std::greater<>());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    std::erase_if(rows, [this](int row) { return row < 0 || row >= int(m_rows.size()); });
    // From the last to the first, a run of neighbouring rows at a time, so that the
    // indexes still to go stay valid.
    for (size_t i = 0; i < rows.size();) {
        size_t j = i + 1;
        while (j < rows.size() && rows[j] == rows[j - 1] - 1)
            ++j;
        // rows[i] is the highest index of the run and rows[j - 1] the lowest.
        const int first = rows[j - 1], last = rows[i];
        beginRemoveRows({}, first, last);
        m_rows.erase(m_rows.begin() + first, m_rows.begin() + last + 1);
        endRemoveRows();
        i = j;
    }
}

void ImageListModel::Clear() {
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

QIcon ImageListModel::IconFor(const ImageEntry& entry) const {
    // The icon follows from the name alone; one lookup per extension is enough.
    const QString name = ToQString(entry.DisplayName);
    // Names without a dot share the empty key, and "A.PNG" and "a.png" share the key "png".
    const QString key = QFileInfo(name).suffix().toLower();
    auto found = m_icons.constFind(key);
    if (found != m_icons.constEnd())
        return *found;
    // As a file manager shows it: the theme's icon of the file's type, else the
    // platform's icon of the file.
    const QMimeType type = m_mimeTypes.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    if (icon.isNull())
        icon = m_iconProvider.icon(QFileInfo(FromPath(entry.FullPath)));
    // The generic file icon is the last resort.
    if (icon.isNull())
        icon = m_iconProvider.icon(QFileIconProvider::File);
    m_icons.insert(key, icon);
    return icon;
}

}  // namespace morvane
