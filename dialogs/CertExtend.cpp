#include "CertExtend.h"

#include <QRegularExpression>
#include <QRegularExpressionValidator>

#include <climits>
#include <ctime>
#include <memory>

#include "MessageBox.h"
#include "a1time.h"
#include "loadPixmap.h"
#include "validityRange.h"

namespace {

// The default period: 356 days from now.
const long defaultPeriod = 30758400;

} // namespace

CertExtend::CertExtend(QWidget *parent)
    : QDialog(parent)
{
    setupUi(this);
    setWindowTitle(MessageBox::programTitle);
    std::unique_ptr<QPixmap> picture(loadPixmap("bigcert.png"));
    image->setPixmap(*picture);

    // Digits only, and no more than a 64-bit count can hold: the range check
    // then sees the real number instead of a wrapped one.
    validNumber->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]{0,18}")), validNumber));

    // Both ends from one reading of the clock, so the period is exact.
    const time_t now = time(nullptr);
    a1time start;
    start.setTime(now);
    notBefore->setA1time(start, 0);
    a1time end;
    end.setTime(now + defaultPeriod);
    notAfter->setA1time(end, 0);
}

void CertExtend::applyTimeDiff()
{
    const qint64 count = validNumber->text().toLongLong();
    // Anything past INT_MAX units is centuries beyond the last date a
    // certificate can carry: handing INT_MAX on gets it refused the same way.
    const int units = int(qMin<qint64>(count, INT_MAX));
    applyValidityRange(this, units, validRange->currentIndex(), midnightCB->isChecked(),
                       notBefore, notAfter);
}

void CertExtend::accept()
{
    if (notAfter->toA1time() < notBefore->toA1time()) {
        MessageBox::warning(this, QString::fromUtf8("失效日期比生效日期还早！"));
        return;
    }
    QDialog::accept();
}
