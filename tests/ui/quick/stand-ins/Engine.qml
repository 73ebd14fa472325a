import QtQml 2.15

QtObject {
    function deep_load(path) { journal.add("$QmlEngine.deep_load(" + path + ")") }
}
