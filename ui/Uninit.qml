import QtQuick 2.15

// The closing picture.
Rectangle {
    anchors.fill: parent
    color: "cyan"
    border.color: "red"
    border.width: 5

    Text {
        objectName: "closingText"
        anchors.centerIn: parent
        text: qsTr("Closing ...")
        color: "red"
        font.family: "Courier New"
        font.pointSize: 36
    }
}
