import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import QtQml 2.15
import Qt.labs.folderlistmodel 2.15
import Qt.labs.platform 1.1 as Platform
import Qt.labs.qmlmodels 1.0 as Models

// The main window: tool bar, one body page at a time, and the status footer. The pages it loads
// read and write the window's properties and raise its signal by name.
ApplicationWindow {
    id: mainWindow

    property var status: ({ IDLE: 0, ERROR: 1, RUNNING: 2, INITIALIZING: 3, UNINITIALIZING: 4 })
    property int core_status: status.INITIALIZING
    property string machine_show: "..."
    property var results: []
    property int g_111: 111
    property int w_111: 111

    signal newResult()

    readonly property bool idle: core_status === status.IDLE

    width: 1024
    height: 768
    visible: true
    title: "kestrane-tq0x"

    Action {
        id: exitAction
        objectName: "actionExit"
        text: qsTr("Exit")
        icon.source: "qrc:///res/exit.png"
        icon.width: 48
        icon.height: 48
        shortcut: StandardKey.Quit
        onTriggered: Qt.quit()
    }
    Action {
        id: probeAction
        objectName: "actionProbe"
        text: qsTr("Probe")
        icon.source: "qrc:///res/probe.png"
        icon.width: 48
        icon.height: 48
        enabled: mainWindow.idle
        onTriggered: proxy.do_probe_home()
    }
    Action {
        id: reloadAction
        objectName: "actionReload"
        text: qsTr("Reload")
        icon.source: "qrc:///res/ic_refresh_black_48dp.png"
        icon.width: 48
        icon.height: 48
        shortcut: StandardKey.Refresh
        onTriggered: $QmlEngine.deep_load(main_qml)
    }
    Action {
        id: pageAction
        objectName: "actionPage"
        text: qsTr("Page")
        icon.source: "qrc:///res/ic_devices_other_black_48dp.png"
        icon.width: 48
        icon.height: 48
        enabled: mainWindow.idle
        onTriggered: pageChooser.open()
    }
    Action {
        id: aboutAction
        objectName: "actionAbout"
        text: qsTr("About")
        icon.source: "qrc:///res/about.png"
        icon.width: 48
        icon.height: 48
        enabled: mainWindow.idle
        onTriggered: bodyLoader.source = "About.qml"
    }
    Action {
        id: homeAction
        objectName: "actionHome"
        text: qsTr("Home")
        icon.source: "qrc:///res/home.png"
        icon.width: 48
        icon.height: 48
        enabled: mainWindow.idle
        onTriggered: proxy.do_direct_home()
    }
    Action {
        id: initAction
        objectName: "actionInit"
        text: qsTr("Init")
        icon.source: "qrc:///res/probe.png"
        icon.width: 48
        icon.height: 48
        enabled: mainWindow.idle
        onTriggered: {
            machine_show = "Probing"
            bodyLoader.source = "../ui/Info.qml"
        }
    }

    header: ToolBar {
        objectName: "toolBar"
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "buttonReload"
                action: reloadAction
                display: AbstractButton.IconOnly
            }
            ToolButton {
                objectName: "buttonHome"
                action: homeAction
                display: AbstractButton.IconOnly
            }
            ToolButton {
                objectName: "buttonProbe"
                action: probeAction
                display: AbstractButton.IconOnly
            }
            Item {
                Layout.fillWidth: true
            }
            Label {
                objectName: "labelStatus"
                text: (core_status === status.INITIALIZING || core_status === status.UNINITIALIZING)
                      ? "I..." : "[" + meat.label + "/" + meat.model + "]"
            }
            Label {
                objectName: "labelDots"
                text: "..."
                rightPadding: 10
            }
        }
    }

    Loader {
        id: bodyLoader
        objectName: "bodyLoader"
        anchors.fill: parent
        anchors.margins: 20
        source: "../ui/Blank.qml"
        onLoaded: {
            console.log("Loaded", source)
            mainWindow.title = machine.machine_model() + " " + source
        }
    }

    footer: ToolBar {
        objectName: "footerBar"
        RowLayout {
            anchors.fill: parent
            spacing: 10
            Label {
                objectName: "footerName"
                leftPadding: 10
                text: proxy.name
            }
            Label {
                objectName: "footerType"
                text: proxy.type
            }
            Label {
                objectName: "footerTitle"
                text: proxy.title
                horizontalAlignment: Text.AlignHCenter
            }
            Label {
                objectName: "footerDetail"
                text: proxy.detail
                horizontalAlignment: Text.AlignLeft
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
    }

    // Lists the root folder's names; a chosen name is loaded relative to this page's folder.
    Popup {
        id: pageChooser
        objectName: "pageChooser"
        modal: true
        focus: true
        anchors.centerIn: Overlay.overlay
        closePolicy: Popup.CloseOnEscape
        ListView {
            objectName: "pageList"
            width: 200
            height: 800
            clip: true
            model: FolderListModel {
                folder: "file:///"
                nameFilters: ["*.*"]
            }
            delegate: ItemDelegate {
                width: 200
                text: fileName
                onClicked: {
                    bodyLoader.source = fileName
                    pageChooser.close()
                }
            }
        }
    }

    Connections {
        target: proxy
        function onBot_init_end() {
            console.log("init pass.")
            bodyLoader.source = "../cpk/Cpk.qml"
            core_status = status.IDLE
        }
        function onProbe_home_begin() {
            console.log("Probing started.")
        }
        function onProbe_home_end() {
            console.log("Probing stopped.")
        }
    }

    Connections {
        target: Qt.application
        function onAboutToQuit() {
            console.log("About to quit.")
            proxy.do_uninit()
        }
    }

    Component.onCompleted: {
        showMaximized()
        console.log("bot init.")
        proxy.do_init()
    }
    Component.onDestruction: console.log("destroying.")
}
