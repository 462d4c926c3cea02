#include "Validity.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

Validity::Validity(QWidget *parent)
    : QDateTimeEdit(parent)
{
    // In local time some clock readings do not exist (daylight-saving gaps)
    // and the editor would move them; in UTC every reading is kept as typed.
    setTimeSpec(Qt::UTC);
    // The editor's built-in limits are local times; as UTC they would cut
    // hours off the last day a certificate time can name.
    setDateTimeRange(QDateTime(QDate(1752, 9, 14), QTime(0, 0, 0), Qt::UTC),
                     QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC));
}

a1time Validity::toA1time() const
{
    a1time result;
    // The shown fields themselves, never a conversion of them.
    QDate d = date();
    QTime t = time();
    if (d.isValid() && t.isValid())
        result.setRawText(d.toString("yyyyMMdd") + t.toString("hhmmss") + "Z");
    return result;
}

void Validity::setA1time(const a1time &t, int mode)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, gmt = 0;
    t.getDateTime(&y, &mo, &d, &h, &mi, &s, &gmt);
    if (mode == 1) {
        h = 0; mi = 0; s = 0;
    } else if (mode == -1) {
        h = 23; mi = 59; s = 59;
    }
    setDateTime(QDateTime(QDate(y, mo, d), QTime(h, mi, s, 0), Qt::UTC));
}

void Validity::setNow()
{
    setA1time(a1time(), 0);
}
