#pragma once
// The pages' look on the software scene graph (the headless runs', the page tests'): the same
// colours as on the normal renderer.
class QQmlEngine;

// Whether the software scene graph was asked for (QT_QUICK_BACKEND, QMLSCENE_DEVICE or the
// window's back end set to "software").
bool software_look_wanted();
// With the software scene graph, gives the engine the shadow effect that back end can draw;
// otherwise leaves the engine as it is.
void software_look_install(QQmlEngine& engine);
