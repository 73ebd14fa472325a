import QtQuick 2.15
import QtQuick.Window 2.15

// The main window; the pages come in its place.
Window {
    property int w_111: 0
    property int g_111: 0
    width: 1024
    height: 768
    visible: true
    title: "kestrane-tq0x"
}
