import QtQuick 2.15

// What the main window offers the pages it loads: its properties and its signal, by name.
Item {
    property var status: ({ IDLE: 0, ERROR: 1, RUNNING: 2, INITIALIZING: 3, UNINITIALIZING: 4 })
    property int core_status: status.IDLE
    property string machine_show: "Probing"
    property var results: []
    property int g_111: 10
    property int w_111: 11
    signal newResult()

    property alias source: loader.source
    readonly property alias page: loader.item

    width: 1200
    height: 1000

    Loader {
        id: loader
        anchors.fill: parent
    }
}
