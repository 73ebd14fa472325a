import QtQuick 2.15
import QtQuick.Window 2.15

// The information page: the window's text over the quilt picture. Its own two numbers shadow the
// window's, which it reaches through the window it is shown in.
Rectangle {
    id: info

    property int g_111: 111
    property int w_111: 111

    anchors.fill: parent
    color: "cyan"
    border.color: "red"
    border.width: 5

    Column {
        anchors.centerIn: parent
        spacing: 10
        Text {
            id: infoText
            objectName: "infoText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: machine_show
            font.pixelSize: 64
        }
        Image {
            objectName: "infoImage"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 200
            height: 200
            source: "../res/ic_view_quilt_black_48dp.png"
        }
    }

    Component.onCompleted: {
        console.log(infoText.text, info.width, info.height)
        const window = Window.window
        console.log("children", window && window.contentItem ? window.contentItem.children : [])
        const members = []
        for (const member in $QmlEngine)
            members.push(member)
        console.log("$QmlEngine", members)
        console.log("window", window ? window.g_111 : undefined, window ? window.w_111 : undefined)
        console.log("own", info.g_111, info.w_111)
        proxy.type = 100
        proxy.title = "101"
        proxy.detail = "102"
        console.log("proxy.message", proxy.type, proxy.title, proxy.detail)
    }
}
