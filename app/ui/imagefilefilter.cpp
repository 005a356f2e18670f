/*
 * Converts the pipe-separated filter used by the image dialogs into Qt's name-filter form, one
 * description and pattern pair at a time.
 */
#include "imagefilefilter.h"

#include <QStringList>

namespace morvane {

QString QtNameFilters(std::string_view filter) {
    const QStringList parts =
        QString::fromUtf8(filter.data(), qsizetype(filter.size())).split(u'|');
    QStringList out;
    // Walks the list two entries at a time; a trailing description with no pattern after it is
    // skipped.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i].trimmed();
        // The description's own "(...)" shows the masks in the Windows form; replace it.
        if (description.endsWith(u')')) {
            const qsizetype open = description.lastIndexOf(u'(');
            if (open >= 0)
                description = description.left(open).trimmed();
        }
        QStringList masks;
        // From "*.png;*.jpg; *.ico;" the blanks are trimmed and the empty mask after the last ";"
        // is dropped, which gives "*.png *.jpg *.ico".
        for (const QString& mask : parts[i + 1].split(u';')) {
            const QString m = mask.trimmed();
            if (!m.isEmpty())
                masks << m;
        }
        if (masks.isEmpty())
            continue;
        out << description + QStringLiteral(" (") + masks.join(u' ') + u')';
    }
    return out.join(QStringLiteral(";;"));
}

}  // namespace morvane
