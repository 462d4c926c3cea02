#include "validityRange.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include "MessageBox.h"
#include "Validity.h"
#include "a1time.h"

void applyValidityRange(QWidget *parent, int count, int unit, bool midnight,
                        Validity *from, Validity *to)
{
    qint64 unitDays = unit == 1 ? 30 : unit == 2 ? 365 : 1;
    qint64 days = qint64(count) * unitDays - (midnight ? 1 : 0);

    // Dates beyond 2038 are fine (they are encoded as GeneralizedTime from
    // 2050 on); only what no certificate time can hold is refused.
    QDate end = QDateTime::currentDateTimeUtc().date().addDays(days);
    if (!end.isValid() || end.year() < 1 || end.year() > 9999) {
        MessageBox::warning(parent, QString::fromUtf8("时间误差太大\n须进行手工设置。"));
        return;
    }
    a1time start;
    from->setA1time(start, midnight ? 1 : 0);
    a1time finish;
    finish.setNow(long(days * 86400));
    to->setA1time(finish, midnight ? -1 : 0);
}
