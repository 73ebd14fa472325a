import QtQml 2.15

QtObject {
    property real x: 100
    property real y: 200
    property real z: 0
    function cameraTo() { journal.add("cpk_mark.cameraTo()") }
    function nozzleTo() { journal.add("cpk_mark.nozzleTo()") }
    function save() { journal.add("cpk_mark.save()") }
}
