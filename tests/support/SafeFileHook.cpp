/*
 * The work is set at the chosen SafeFile point for the object's lifetime, and the destructor
 * clears that same point.
 */
#include "SafeFileHook.h"

SafeFileHook::SafeFileHook(Point point, SafeFile::Hook work) : point(point)
{
    if (point == Created)
        SafeFile::setCreatedHook(std::move(work));
    else
        SafeFile::setPlacingHook(std::move(work));
}

SafeFileHook::~SafeFileHook()
{
    if (point == Created)
        SafeFile::setCreatedHook(nullptr);
    else
        SafeFile::setPlacingHook(nullptr);
}
