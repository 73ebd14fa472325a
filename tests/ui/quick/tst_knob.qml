import QtQuick 2.15
import QtTest 1.15

// The jog page: the pad at every step, the buttons, the measuring cycle and the results.
// The test case itself is never shown; the pages go into the scene around it.
Item {
    id: scene
    width: 1200
    height: 1000

    TestCase {
        id: testCase
        name: "JogPage"
        when: windowShown

        Component {
            id: rootComponent
            TestRoot {}
        }

        SignalSpy {
            id: resultSpy
            signalName: "newResult"
        }

        function load() {
            const root = createTemporaryObject(rootComponent, scene)
            root.source = Qt.resolvedUrl("../../../ui/Knob.qml")
            verify(root.page, "the page loads")
            // Clicks land where the positioners have put the items.
            waitForRendering(root)
            journal.clear()
            return root
        }

        function item(root, name) {
            const found = findChild(root.page, name)
            verify(found, name)
            return found
        }

        function test_pad_data() {
            return [
                { tag: "Rear", button: "buttonRear", call: "head.do_y", sign: -1 },
                { tag: "Left", button: "buttonLeft", call: "head.do_x", sign: 1 },
                { tag: "Right", button: "buttonRight", call: "head.do_x", sign: -1 },
                { tag: "Front", button: "buttonFront", call: "head.do_y", sign: 1 },
            ]
        }

        function test_pad(data) {
            const root = load()
            const tumbler = item(root, "knobTumbler")
            const steps = [0.1, 1, 10, 100]
            const expected = []
            for (let index = 0; index < steps.length; ++index) {
                tumbler.currentIndex = index
                compare(item(root, "knobStepIndex").text, String(index))
                mouseClick(item(root, data.button))
                expected.push(data.call + "(" + data.sign * steps[index] + ")")
            }
            compare(journal.calls, expected)
        }

        function test_buttons_data() {
            return [
                { tag: "Spot", button: "buttonSpot", calls: ["cpk_mark.cameraTo()", "vision.activateCamera(10)"] },
                { tag: "Save", button: "buttonSave", calls: ["cpk_mark.save()"] },
                { tag: "Single", button: "buttonSingle", calls: ["vision.new_calc(0)"] },
                { tag: "Start", button: "buttonStart", calls: [], cycling: true },
            ]
        }

        function test_buttons(data) {
            const root = load()
            mouseClick(item(root, data.button))
            compare(journal.calls, data.calls)
            compare(item(root, "cycleTimer").running, data.cycling === true)
        }

        function test_labels() {
            const root = load()
            compare(item(root, "labelHeadX").text, "12.5")
            compare(item(root, "labelHeadY").text, "-3")
            compare(item(root, "labelMarkX").text, "100")
            compare(item(root, "labelMarkY").text, "200")
            head.x = 2.5
            compare(item(root, "labelHeadX").text, "2.5")
            head.x = 12.5
        }

        // One tick homes and starts the home timer, which puts the camera over the mark and starts
        // the spot timer, which measures; "Stop" ends the cycle.
        function test_cycle() {
            const root = load()
            const countDown = item(root, "countDown")
            const cycle = item(root, "cycleTimer")
            const home = item(root, "homeTimer")
            const spot = item(root, "spotTimer")
            compare(countDown.value, 100)
            compare([cycle.interval, cycle.repeat, home.interval, home.repeat, spot.interval, spot.repeat],
                    [10000, true, 2000, false, 3000, false])
            mouseClick(item(root, "buttonStart"))
            verify(cycle.running)

            cycle.triggered()
            compare(countDown.value, 99)
            compare(journal.calls, ["proxy.do_direct_home()"])
            verify(home.running)
            verify(!spot.running)

            home.triggered()
            compare(journal.calls, ["proxy.do_direct_home()", "cpk_mark.cameraTo()"])
            verify(spot.running)

            spot.triggered()
            compare(journal.calls, ["proxy.do_direct_home()", "cpk_mark.cameraTo()", "vision.new_calc(0)"])

            mouseClick(item(root, "buttonStop"))
            verify(!cycle.running)
        }

        function test_count_down_spent() {
            const root = load()
            const countDown = item(root, "countDown")
            countDown.value = 0
            item(root, "cycleTimer").triggered()
            compare(countDown.value, -1)
            compare(journal.calls, [])
            verify(!item(root, "homeTimer").running)
            item(root, "cycleTimer").triggered()
            compare(countDown.value, -2)
            compare(journal.calls, [])
        }

        function test_new_result() {
            const root = load()
            resultSpy.clear()
            resultSpy.target = root
            vision.new_result(1.5, -2, 0.25, 0.9, true, 7)
            compare(root.results, [[7, 1.5, -2, 0.25, 0.9, true]])
            compare(resultSpy.count, 1)
            vision.new_result(3, 4, 0, 0.5, false, 8)
            compare(root.results, [[7, 1.5, -2, 0.25, 0.9, true], [8, 3, 4, 0, 0.5, false]])
            compare(resultSpy.count, 2)
        }
    }
}
