#ifndef ROZI_NAMELENGTHVALIDATOR_H
#define ROZI_NAMELENGTHVALIDATOR_H

#include <QValidator>

// Refuses input whose UTF-8 form is longer than a number of bytes, so a
// name typed for an item is never cut when it is stored.
class NameLengthValidator : public QValidator
{
    Q_OBJECT

public:
    NameLengthValidator(int maxBytes, QObject *parent = nullptr);
    State validate(QString &input, int &pos) const override;
    void fixup(QString &input) const override;

private:
    int maxBytes;
};

#endif
