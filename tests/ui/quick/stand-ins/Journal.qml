import QtQml 2.15

// Every stand-in writes its calls here, so a test sees their order across objects.
QtObject {
    property var calls: []
    function add(call) { calls = calls.concat([call]) }
    function clear() { calls = [] }
}
