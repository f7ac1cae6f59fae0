#pragma once

// What a screen reader gets for an item: the name and role of its accessible interface, with
// accessibility switched on (as it is while a screen reader runs).
#include <QAccessible>
#include <QQuickItem>

namespace tarvelo::a11y {

inline void enableAccessibility() { QAccessible::setActive(true); }

// "" when the item has no interface or no name.
inline QString accessibleName(QQuickItem* item)
{
    QAccessibleInterface* face = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    return face ? face->text(QAccessible::Name) : QString();
}

// QAccessible::Role as a number; 0 (NoRole) when the item has none.
inline int accessibleRole(QQuickItem* item)
{
    QAccessibleInterface* face = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    return face ? int(face->role()) : 0;
}

} // namespace tarvelo::a11y
