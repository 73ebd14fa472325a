import QtQuick 2.15
import QtQuick.Controls 2.15

// The about page: the banner over the machine's identity and build.
Rectangle {
    anchors.fill: parent

    Column {
        anchors.centerIn: parent
        spacing: 10

        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            source: "qrc:///res/banner.jpeg"
            fillMode: Image.PreserveAspectFit
        }

        Grid {
            anchors.horizontalCenter: parent.horizontalCenter
            columns: 4
            spacing: 10

            Repeater {
                model: [
                    { name: "Product", caption: qsTr("Product"), value: qsTr("Automated Programming Machine") },
                    { name: "Company", caption: qsTr("Company"), value: about.machine_vendor },
                    { name: "Model", caption: qsTr("Model"), value: about.machine_model },
                    { name: "Date", caption: qsTr("Date"), value: about.date },
                    { name: "Time", caption: qsTr("Time"), value: about.time },
                    { name: "Revision", caption: qsTr("Revision"), value: about.revision },
                    { name: "Version", caption: qsTr("Version"), value: about.version }
                ]
                GroupBox {
                    Column {
                        spacing: 4
                        Label {
                            objectName: "caption" + modelData.name
                            text: modelData.caption
                            font.bold: true
                        }
                        Label {
                            objectName: "about" + modelData.name
                            text: modelData.value
                        }
                    }
                }
            }
        }
    }
}
