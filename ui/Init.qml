import QtQuick 2.15

// The initialisation picture.
Rectangle {
    anchors.fill: parent
    color: "cyan"
    border.color: "red"
    border.width: 5

    Image {
        anchors.centerIn: parent
        source: "../res/ic_view_quilt_black_48dp.png"
    }

    Component.onCompleted: console.log("vision", vision)
}
