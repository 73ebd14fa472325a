import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQml 2.15

// The vision page: the live capture and the template, the template's size and training, and the
// last calculation's result.
Item {
    id: page

    // Counters in the image addresses make the engine fetch a fresh picture.
    property int captureCount: 0
    property int templCount: 0

    LoggingCategory {
        id: category
        name: "com.qt.category"
        defaultLogLevel: LoggingCategory.Debug
    }

    // The vision object's sizes are longs, which a text does not take as they are.
    function fillTemplate() {
        fieldWidth.text = String(vision.templ_x)
        fieldHeight.text = String(vision.templ_y)
    }

    // A field's whole number from 1 to the largest 32-bit one; NaN for anything else (an empty
    // field would otherwise be 0, and a 0 x 0 template matches nothing).
    function sizeOf(text) {
        const trimmed = text.trim()
        const value = Number(trimmed)
        return /^[0-9]+$/.test(trimmed) && value >= 1 && value <= 2147483647 ? value : NaN
    }

    // Sets the fields' size and has the vision object take it; a field without a size keeps
    // the current one, and the footer says why.
    function updateTemplate() {
        const width = sizeOf(fieldWidth.text)
        const height = sizeOf(fieldHeight.text)
        if (isNaN(width) || isNaN(height)) {
            proxy.title = qsTr("Template size")
            proxy.detail = qsTr("Width and height must be whole numbers above 0; the template stays %1 x %2.")
                           .arg(String(vision.templ_x)).arg(String(vision.templ_y))
            fillTemplate()
            return
        }
        vision.templ_x = width
        vision.templ_y = height
        vision.update()
    }

    Column {
        anchors.fill: parent
        spacing: 6

        Row {
            spacing: 10
            Label {
                objectName: "labelScenario"
                anchors.verticalCenter: parent.verticalCenter
                text: vision.scenario
            }
            Button {
                id: buttonPattern
                objectName: "buttonPattern"
                text: qsTr("Pattern")
                visible: false
                onClicked: patternMenu.open()
                Menu {
                    id: patternMenu
                    objectName: "patternMenu"
                    MenuItem { objectName: "patternItem0"; text: "None"; onTriggered: vision.activateCamera(0) }
                    MenuItem { objectName: "patternItem1"; text: "NG"; onTriggered: vision.activateCamera(1) }
                    MenuItem { objectName: "patternItem2"; text: "Rally"; onTriggered: vision.activateCamera(2) }
                    MenuItem { objectName: "patternItem3"; text: "Identity"; onTriggered: vision.activateCamera(3) }
                    MenuItem { objectName: "patternItem4"; text: "FootPrint"; onTriggered: vision.activateCamera(4) }
                    MenuItem { objectName: "patternItem5"; text: "Socket"; onTriggered: vision.activateCamera(5) }
                    MenuItem { objectName: "patternItem6"; text: "Input"; onTriggered: vision.activateCamera(6) }
                    MenuItem { objectName: "patternItem7"; text: "Output"; onTriggered: vision.activateCamera(7) }
                    MenuItem { objectName: "patternItem8"; text: "Reference"; onTriggered: vision.activateCamera(8) }
                    MenuItem { objectName: "patternItem9"; text: "Nozzle"; onTriggered: vision.activateCamera(9) }
                    MenuItem { objectName: "patternItem10"; text: "CPK/Mark"; onTriggered: vision.activateCamera(10) }
                }
            }
        }

        Row {
            spacing: 10
            Rectangle {
                width: 266
                height: 266
                border.color: "grey"
                Image {
                    id: captureImage
                    objectName: "captureImage"
                    anchors.centerIn: parent
                    width: 256
                    height: 256
                    cache: false
                    fillMode: Image.PreserveAspectFit
                    sourceSize.width: 256
                    sourceSize.height: 256
                    source: "image://capture/" + page.captureCount
                }
            }
            Rectangle {
                width: 266
                height: 266
                border.color: "grey"
                Image {
                    id: templImage
                    objectName: "templImage"
                    anchors.centerIn: parent
                    width: 256
                    height: 256
                    cache: false
                    fillMode: Image.PreserveAspectFit
                    sourceSize.width: 256
                    sourceSize.height: 256
                    // Nothing is asked before the page has counted its own creation.
                    source: page.templCount > 0 ? "image://templ/" + page.templCount : ""
                }
            }
        }

        Row {
            spacing: 10
            Label { anchors.verticalCenter: parent.verticalCenter; text: qsTr("Width") }
            TextField {
                id: fieldWidth
                objectName: "fieldWidth"
                width: 60
                font.pixelSize: 12
                onActiveFocusChanged: if (activeFocus) selectAll()
            }
            Label { anchors.verticalCenter: parent.verticalCenter; text: qsTr("Height") }
            TextField {
                id: fieldHeight
                objectName: "fieldHeight"
                width: 60
                font.pixelSize: 12
                onActiveFocusChanged: if (activeFocus) selectAll()
            }
            Button {
                objectName: "buttonUpdate"
                text: qsTr("Update")
                onClicked: page.updateTemplate()
            }
            Button {
                objectName: "buttonTrain"
                text: qsTr("Train")
                onClicked: vision.train()
            }
            Component.onCompleted: page.fillTemplate()
        }

        Row {
            spacing: 10
            Label { anchors.verticalCenter: parent.verticalCenter; text: "X" }
            TextField { objectName: "fieldX"; width: 40; readOnly: true; text: vision.x }
            Label { anchors.verticalCenter: parent.verticalCenter; text: "Y" }
            TextField { objectName: "fieldY"; width: 40; readOnly: true; text: vision.y }
            Label { anchors.verticalCenter: parent.verticalCenter; text: "A" }
            TextField { objectName: "fieldA"; width: 40; readOnly: true; text: vision.a }
            Label { anchors.verticalCenter: parent.verticalCenter; text: "S" }
            TextField { objectName: "fieldS"; readOnly: true; text: Number(vision.q).toFixed(3) }
            Button {
                objectName: "buttonCalc"
                text: qsTr("Calc")
                onClicked: vision.calc()
            }
        }
    }

    Connections {
        target: vision
        function onRefresh_required() {
            page.captureCount += 1
        }
        function onRefresh_end_required() {
            page.captureCount = 0
        }
        function onTempl_changed() {
            console.log(category, "templ changed.")
            page.templCount += 1
            page.fillTemplate()
        }
    }

    Component.onCompleted: page.templCount += 1
}
