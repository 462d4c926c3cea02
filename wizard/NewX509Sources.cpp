/*
 * Gives the interface's one non-abstract query its default answer.
 */
#include "NewX509Sources.h"

NewX509Sources::~NewX509Sources() = default;

bool NewX509Sources::keyPendingFor(const QObject *) const
{
    return false;
}
