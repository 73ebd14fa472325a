import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../ui"

// The CPK page: vision and jog side by side, over the capability table of the measured results.
Item {
    id: cpk

    // Process capability of one axis's values against the two limits.
    function capability(values, lsl, usl) {
        const n = values.length
        let sum = 0
        for (let i = 0; i < n; ++i)
            sum += values[i]
        const mean = sum / n
        let squares = 0
        for (let i = 0; i < n; ++i)
            squares += (values[i] - mean) * (values[i] - mean)
        const sigma = Math.sqrt(squares / (n - 1))
        const cpu = (usl - mean) / (3 * sigma)
        const cpl = (mean - lsl) / (3 * sigma)
        const cp = (usl - lsl) / (6 * sigma)
        const cpk = Math.min(cpu, cpl)
        console.log("values", values)
        console.log(sum, lsl, usl, mean, sigma, cpu, cpl, cp, cpk)
        return [lsl, usl, sigma, cpl, cpu, cp, cpk]
    }

    function table(list) {
        if (list.length < 2)
            return "at least 2 samples."
        const lsl = Number(fieldLsl.text)
        const usl = Number(fieldUsl.text)
        let text = "index, id, x, y, a, q, r\n"
        for (let i = 0; i < list.length; ++i)
            text += i + ", " + list[i].join(",") + "\n"
        text += "axis, lsl, usl, sigma, cpl, cpu, cp, cpk\n"
        const axes = [["x", 1], ["y", 2]]
        for (const [name, column] of axes) {
            const figures = capability(list.map(result => result[column]), lsl, usl)
            text += name + "," + figures.map(v => v.toFixed(2)).join(",") + "\n"
        }
        return text
    }

    function onWindowResult() {
        console.log("new result.")
        cpkText.text = table(results)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10

        Row {
            Layout.alignment: Qt.AlignHCenter
            Vision {
                width: 600
                height: 480
            }
            Knob {
                width: 480
                height: 480
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Label { text: qsTr("LSL") }
            TextField {
                id: fieldLsl
                objectName: "fieldLsl"
                text: "-3"
            }
            Item { width: 50 }
            Label { text: qsTr("USL") }
            TextField {
                id: fieldUsl
                objectName: "fieldUsl"
                text: "3"
            }
            Item { width: 50 }
            Button {
                objectName: "buttonClear"
                text: qsTr("Clear")
                onClicked: {
                    results = []
                    cpkText.text = ""
                }
            }
            Item { Layout.fillWidth: true }
        }

        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            TextArea {
                id: cpkText
                objectName: "cpkText"
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.pixelSize: 18
                text: "" + results
            }
        }
    }

    // The window's signal is reached by name, as its properties are.
    Component.onCompleted: {
        newResult.connect(onWindowResult)
        console.log("Cpk")
    }
    Component.onDestruction: newResult.disconnect(onWindowResult)
}
