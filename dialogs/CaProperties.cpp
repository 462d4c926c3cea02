/*
 * Shows a CA's properties for its opener to fill and read back. Setters put the certificate name,
 * the serial, the days and the template list into the form, and getters return whatever the user
 * left there. After a refused serial, retypeSerial selects the field again. The constructor sets
 * the day limit and widens the serial field.
 */
#include "CaProperties.h"

#include <memory>

#include "loadPixmap.h"

CaProperties::CaProperties(QWidget *parent)
    : QDialog(parent)
{
    form.setupUi(this);
    // Room for a serial of 20 bytes, read from its first digit.
    form.serial->setMinimumWidth(form.serial->fontMetrics().horizontalAdvance(QString(40, 'D')) +
                                 form.serial->fontMetrics().averageCharWidth() * 2);
    form.days->setSuffix(" 天");
    form.days->setMaximum(1000000);
    const std::unique_ptr<QPixmap> pm(loadPixmap("bigcert.png"));
    if (pm && !pm->isNull())
        form.image->setPixmap(*pm);
    // The form's own size is too narrow for the serial's room.
    adjustSize();
}

void CaProperties::setCertName(const QString &name)
{
    form.certName->setText(name);
}

void CaProperties::setSerial(const QString &hex)
{
    form.serial->setText(hex);
    // The cursor moves to the start so that a long serial shows its first digits rather than its
    // last.
    form.serial->setCursorPosition(0);
}

QString CaProperties::serial() const
{
    return form.serial->text();
}

void CaProperties::setDays(int days)
{
    form.days->setValue(days);
}

int CaProperties::days() const
{
    return form.days->value();
}

void CaProperties::setTemplates(const QStringList &names, const QString &current)
{
    form.temp->clear();
    form.temp->addItems(names);
    // findText returns -1 when current is missing, and index -1 leaves no template selected.
    form.temp->setCurrentIndex(form.temp->findText(current));
}

QString CaProperties::templateName() const
{
    return form.temp->currentText();
}

void CaProperties::retypeSerial()
{
    form.serial->setFocus();
    form.serial->selectAll();
}
