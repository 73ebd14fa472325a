import QtQuick 2.15
import QtQuick.Controls 2.15

// The about page: the banner over the machine's identity and build.
Rectangle {
    anchors.fill: parent

    // A group box with a bold caption over its value.
    component Entry: GroupBox {
        property alias caption: captionLabel.text
        property alias captionName: captionLabel.objectName
        property alias value: valueLabel.text
        property alias valueName: valueLabel.objectName
        Column {
            spacing: 4
            Label {
                id: captionLabel
                font.bold: true
            }
            Label {
                id: valueLabel
            }
        }
    }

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

            Entry {
                caption: qsTr("Product")
                captionName: "captionProduct"
                value: qsTr("Automated Programming Machine")
                valueName: "aboutProduct"
            }
            Entry {
                caption: qsTr("Company")
                captionName: "captionCompany"
                value: about.machine_vendor
                valueName: "aboutCompany"
            }
            Entry {
                caption: qsTr("Model")
                captionName: "captionModel"
                value: about.machine_model
                valueName: "aboutModel"
            }
            Entry {
                caption: qsTr("Date")
                captionName: "captionDate"
                value: about.date
                valueName: "aboutDate"
            }
            Entry {
                caption: qsTr("Time")
                captionName: "captionTime"
                value: about.time
                valueName: "aboutTime"
            }
            Entry {
                caption: qsTr("Revision")
                captionName: "captionRevision"
                value: about.revision
                valueName: "aboutRevision"
            }
            Entry {
                caption: qsTr("Version")
                captionName: "captionVersion"
                value: about.version
                valueName: "aboutVersion"
            }
        }
    }
}
