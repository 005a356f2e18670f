#pragma once

#include <QAbstractTableModel>
#include <QCollator>
#include <QFileIconProvider>
#include <QHash>
#include <QIcon>
#include <QMimeDatabase>
#include <string_view>
#include <vector>

#include "importer.h"

namespace morvane {

// The rows of the image list, in the columns "Name" and "Image Size", kept sorted by
// DisplayName. The order is the locale's collation, case-sensitive (so a.gif, A.png,
// b.jpg); under the C locale, which collates by code point, the core's display-name
// order stands in so that case still comes after the letter.
class ImageListModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    explicit ImageListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    const std::vector<ImageEntry>& Rows() const { return m_rows; }
    // Inserts the row at its sorted place, after rows of an equal name; returns the index.
    int AddSorted(ImageEntry entry);
    // Removes the given rows (any order, duplicates ignored).
    void RemoveRows(std::vector<int> rows);
    void Clear();

    // <0, 0, >0 as `a` sorts before, with or after `b`.
    int Compare(std::string_view a, std::string_view b) const;

  private:
    QIcon IconFor(const ImageEntry& entry) const;

    std::vector<ImageEntry> m_rows;
    QCollator m_collator;
    bool m_cLocale = false;
    QFileIconProvider m_iconProvider;
    QMimeDatabase m_mimeTypes;
    mutable QHash<QString, QIcon> m_icons;  // by lower-case extension
};

}  // namespace morvane
