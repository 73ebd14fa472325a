import QtQuick 2.15

// Shown until the machine is initialised.
Rectangle {
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    color: "grey"

    Text {
        objectName: "blankText"
        anchors.centerIn: parent
        text: qsTr("Loading")
        color: "magenta"
        font.pointSize: 36
        font.weight: Font.DemiBold
    }
}
