import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The jog page: the head's position, a pad that moves it by the chosen step, the CPK mark and
// the measuring cycle (home, camera over the mark, one measurement).
Item {
    id: knob

    readonly property real step: knobTumbler.model[knobTumbler.currentIndex]

    Row {
        objectName: "headRow"
        anchors.top: parent.top
        anchors.topMargin: 20
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 10
        Label { objectName: "labelHeadX"; text: head.x }
        Label { objectName: "labelHeadY"; text: head.y }
        Label { objectName: "labelHeadZ"; text: head.z }
        Label { objectName: "labelHeadR1"; text: head.r1 }
        Label { objectName: "labelHeadR2"; text: head.r2 }
        Label { objectName: "labelHeadR3"; text: head.r3 }
        Label { objectName: "labelHeadR4"; text: head.r4 }
    }

    Row {
        anchors.centerIn: parent
        spacing: 10

        Column {
            anchors.verticalCenter: parent.verticalCenter
            Tumbler {
                id: knobTumbler
                objectName: "knobTumbler"
                width: 80
                height: 200
                wrap: false
                model: [0.1, 1.0, 10.0, 100.0]
                delegate: Label {
                    text: Number(modelData).toFixed(1)
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    opacity: 1.0 - Math.abs(Tumbler.displacement) / (Tumbler.tumbler.visibleItemCount / 2)
                }
            }
            Label {
                objectName: "knobStepIndex"
                anchors.horizontalCenter: parent.horizontalCenter
                text: knobTumbler.currentIndex
            }
        }

        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: "mm"
        }

        Column {
            spacing: 4
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("Knob")
                font.pixelSize: 18
            }
            Grid {
                columns: 3
                spacing: 4
                Item { width: 60; height: 60 }
                Button {
                    objectName: "buttonRear"
                    width: 60; height: 60
                    text: qsTr("Rear")
                    onClicked: head.do_y(-knob.step)
                }
                Item { width: 60; height: 60 }
                Button {
                    objectName: "buttonLeft"
                    width: 60; height: 60
                    text: qsTr("Left")
                    onClicked: head.do_x(knob.step)
                }
                Item { width: 60; height: 60 }
                Button {
                    objectName: "buttonRight"
                    width: 60; height: 60
                    text: qsTr("Right")
                    onClicked: head.do_x(-knob.step)
                }
                Item { width: 60; height: 60 }
                Button {
                    objectName: "buttonFront"
                    width: 60; height: 60
                    text: qsTr("Front")
                    onClicked: head.do_y(knob.step)
                }
                Item { width: 60; height: 60 }
            }
        }
    }

    Column {
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 4
        Row {
            spacing: 10
            Label { objectName: "labelMarkX"; text: cpk_mark.x }
            Label { objectName: "labelMarkY"; text: cpk_mark.y }
        }
        Row {
            spacing: 4
            Button {
                objectName: "buttonSpot"
                text: qsTr("Spot")
                onClicked: {
                    cpk_mark.cameraTo()
                    vision.activateCamera(10)
                }
            }
            Button {
                objectName: "buttonSave"
                text: qsTr("Save")
                onClicked: cpk_mark.save()
            }
            Button {
                objectName: "buttonSingle"
                text: qsTr("Single")
                onClicked: vision.new_calc(0)
            }
            SpinBox {
                id: countDown
                objectName: "countDown"
                from: -2147483647
                to: 2147483647
                value: 100
                editable: true
            }
            Button {
                objectName: "buttonStart"
                text: qsTr("Start")
                onClicked: cycleTimer.start()
            }
            Button {
                objectName: "buttonStop"
                text: qsTr("Stop")
                onClicked: cycleTimer.stop()
            }
        }
    }

    // Each tick homes the head, then puts the camera over the mark, then measures once, until
    // the count-down runs out.
    Timer {
        id: cycleTimer
        objectName: "cycleTimer"
        interval: 10000
        repeat: true
        onTriggered: {
            countDown.value = countDown.value - 1
            if (countDown.value >= 0) {
                proxy.do_direct_home()
                homeTimer.start()
            }
        }
    }
    Timer {
        id: homeTimer
        objectName: "homeTimer"
        interval: 2000
        onTriggered: {
            cpk_mark.cameraTo()
            spotTimer.start()
        }
    }
    Timer {
        id: spotTimer
        objectName: "spotTimer"
        interval: 3000
        onTriggered: vision.new_calc(0)
    }

    Connections {
        target: vision
        function onNew_result(x, y, a, q, r, id) {
            console.log("new_result", x, y, a, q, r, id)
            results = results.concat([[id, x, y, a, q, r]])
            console.log("results", JSON.stringify(results))
            newResult()
        }
    }

    Component.onCompleted: console.log("Knob")
}
