/*
 * Measures text by its UTF-8 byte count: validate refuses anything over maxBytes, and fixup trims
 * it with cutUtf8.
 */
#include "NameLengthValidator.h"

#include "utf8Cut.h"

NameLengthValidator::NameLengthValidator(int max, QObject *parent)
    : QValidator(parent), maxBytes(max)
{
}

QValidator::State NameLengthValidator::validate(QString &input, int &) const
{
    return input.toUtf8().size() <= maxBytes ? Acceptable : Invalid;
}

void NameLengthValidator::fixup(QString &input) const
{
    input = cutUtf8(input, maxBytes);
}
