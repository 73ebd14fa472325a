import QtQuick 2.15
import QtTest 1.15

// The main window: its actions by machine status, the tool bar's label, the footer, the
// initialisation's end and the page chooser.
TestCase {
    id: testCase
    name: "MainPage"
    when: windowShown

    readonly property var idleOnly: ["actionProbe", "actionPage", "actionAbout", "actionHome", "actionInit"]
    readonly property var always: ["actionExit", "actionReload"]
    property var window: null

    function init() {
        journal.clear()
        proxy.name = ""
        proxy.type = 0
        proxy.title = ""
        proxy.detail = ""
        const component = Qt.createComponent(Qt.resolvedUrl("../../../ui/main.qml"))
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null, { g_111: 10, w_111: 11 })
        verify(window)
    }

    function cleanup() {
        window.destroy()
        window = null
        wait(0)
    }

    function child(name) {
        const found = findChild(window, name)
        verify(found, name)
        return found
    }

    function test_start() {
        compare(journal.calls, ["proxy.do_init()"])
        compare(window.core_status, window.status.INITIALIZING)
        compare([window.g_111, window.w_111, window.machine_show], [10, 11, "..."])
        const loader = child("bodyLoader")
        verify(String(loader.source).endsWith("/ui/Blank.qml"), loader.source)
        compare(child("blankText").text, "Loading")
        compare(window.title, "tq05ex " + loader.source)
        compare(child("labelStatus").text, "I...")
        compare(child("labelDots").text, "...")
    }

    function test_status_data() {
        return [
            { tag: "IDLE", value: 0, label: "[S1/M8]", idle: true },
            { tag: "ERROR", value: 1, label: "[S1/M8]", idle: false },
            { tag: "RUNNING", value: 2, label: "[S1/M8]", idle: false },
            { tag: "INITIALIZING", value: 3, label: "I...", idle: false },
            { tag: "UNINITIALIZING", value: 4, label: "I...", idle: false },
        ]
    }

    function test_status(data) {
        window.core_status = data.value
        for (const name of idleOnly)
            compare(child(name).enabled, data.idle, name)
        for (const name of always)
            verify(child(name).enabled, name)
        compare(child("labelStatus").text, data.label)
    }

    function test_footer() {
        proxy.name = "Initializing"
        proxy.type = -1
        proxy.title = "Std Exception"
        proxy.detail = "lua: error: near 'end'"
        compare([child("footerName").text, child("footerType").text, child("footerTitle").text,
                 child("footerDetail").text], ["Initializing", "-1", "Std Exception", "lua: error: near 'end'"])
        proxy.type = 100
        compare(child("footerType").text, "100")
    }

    function test_init_end() {
        proxy.bot_init_end()
        compare(window.core_status, window.status.IDLE)
        const loader = child("bodyLoader")
        verify(String(loader.source).endsWith("/cpk/Cpk.qml"), loader.source)
        compare(window.title, "tq05ex " + loader.source)
        compare(child("labelStatus").text, "[S1/M8]")
        verify(child("cpkText"))
        verify(child("knobTumbler"))
        verify(child("captureImage"))
    }

    function test_actions_data() {
        return [
            { tag: "Probe", action: "actionProbe", calls: ["proxy.do_probe_home()"] },
            { tag: "Home", action: "actionHome", calls: ["proxy.do_direct_home()"] },
            { tag: "Reload", action: "actionReload", calls: ["$QmlEngine.deep_load(" + main_qml + ")"] },
        ]
    }

    function test_actions(data) {
        window.core_status = window.status.IDLE
        journal.clear()
        child(data.action).trigger()
        compare(journal.calls, data.calls)
    }

    // The buttons carry the actions, so a disabled action cannot be clicked through them.
    function test_buttons_while_initialising() {
        for (const name of ["buttonHome", "buttonProbe"])
            verify(!child(name).enabled, name)
        verify(child("buttonReload").enabled)
        journal.clear()
        mouseClick(child("buttonHome"))
        mouseClick(child("buttonProbe"))
        compare(journal.calls, [])
        mouseClick(child("buttonReload"))
        compare(journal.calls, ["$QmlEngine.deep_load(" + main_qml + ")"])
    }

    function test_about() {
        window.core_status = window.status.IDLE
        child("actionAbout").trigger()
        verify(String(child("bodyLoader").source).endsWith("/ui/About.qml"))
        const rows = [["Product", "Automated Programming Machine"], ["Company", about.machine_vendor],
                      ["Model", about.machine_model], ["Date", about.date], ["Time", about.time],
                      ["Revision", about.revision], ["Version", about.version]]
        for (const [caption, value] of rows) {
            compare(child("caption" + caption).text, caption)
            compare(child("about" + caption).text, value, caption)
        }
    }

    function test_info() {
        window.core_status = window.status.IDLE
        child("actionInit").trigger()
        compare(window.machine_show, "Probing")
        verify(String(child("bodyLoader").source).endsWith("/ui/Info.qml"))
        compare(child("infoText").text, "Probing")
        compare([child("footerType").text, child("footerTitle").text, child("footerDetail").text],
                ["100", "101", "102"])
    }

    // The part of the window's capture inside the named item that is the colour.
    function shareIn(file, name, colour) {
        const target = child(name)
        const corner = target.mapToItem(null, 0, 0)
        return shots.shareIn(file, colour, Qt.rect(corner.x, corner.y, target.width, target.height))
    }

    // Headless, the window shows the colours an operator sees on a display: the tool bars'
    // indigo behind their white text, the buttons' grey, not the window's near-white.
    function test_headless_colours() {
        proxy.name = "Initializing"
        proxy.title = "Std Exception"
        proxy.bot_init_end()
        window.core_status = window.status.IDLE
        tryVerify(() => child("buttonUpdate").visible)
        waitForRendering(window.contentItem)
        const file = shots.path("main-headless.png")
        verify(shots.grabWindow(window, file), file)
        const indigo = "#3f51b5"
        for (const bar of ["toolBar", "footerBar"])
            verify(shareIn(file, bar, indigo) > 0.6, bar + ": " + shareIn(file, bar, indigo))
        for (const label of ["labelStatus", "footerName", "footerTitle"]) {
            verify(shareIn(file, label, indigo) > 0.3, label)
            verify(shareIn(file, label, "#ffffff") > 0.01, label + ": " + shareIn(file, label, "#ffffff"))
        }
        verify(shareIn(file, "buttonUpdate", "#d6d7d7") > 0.3, "buttonUpdate: " + shareIn(file, "buttonUpdate", "#d6d7d7"))
    }

    // The chooser lists the root folder; a clicked name is loaded beside the main page.
    function test_page_chooser() {
        window.core_status = window.status.IDLE
        window.requestActivate()
        tryVerify(() => window.active)
        const chooser = child("pageChooser")
        verify(!chooser.visible)
        child("actionPage").trigger()
        tryVerify(() => chooser.opened)
        verify(chooser.modal)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !chooser.visible)

        child("actionPage").trigger()
        tryVerify(() => chooser.opened)
        const list = child("pageList")
        compare(String(list.model.folder), "file:///")
        tryVerify(() => list.count > 0)
        tryVerify(() => list.itemAtIndex(0) !== null)
        const first = list.itemAtIndex(0)
        const name = list.model.get(0, "fileName")
        compare(first.text, name)
        mouseClick(first)
        tryVerify(() => !chooser.visible)
        compare(String(child("bodyLoader").source), String(Qt.resolvedUrl("../../../ui/" + name)))
    }
}
