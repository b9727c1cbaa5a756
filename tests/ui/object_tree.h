#pragma once

// Finding the objects of a window by name, through items and popups alike.

#include <QObject>
#include <QQuickItem>
#include <QSet>
#include <QString>

#include <vector>

namespace obrisk::test {

namespace detail {
inline void collect(QObject* object, const QString& name, std::vector<QObject*>& found, QSet<QObject*>& seen) {
    if (seen.contains(object)) return;
    seen.insert(object);
    if (object->objectName() == name) found.push_back(object);
    for (QObject* child : object->children()) collect(child, name, found, seen);
    if (auto* item = qobject_cast<QQuickItem*>(object))
        for (QQuickItem* child : item->childItems()) collect(child, name, found, seen);
}
}  // namespace detail

// Every object of that name below `root` (itself included), in tree order.
inline std::vector<QObject*> objectsNamed(QObject* root, const QString& name) {
    std::vector<QObject*> found;
    QSet<QObject*> seen;
    if (root) detail::collect(root, name, found, seen);
    return found;
}

}  // namespace obrisk::test
