import QtQuick 2.15
import QtTest 1.15

// The vision page: the picture counters, the template row, the result row and the hidden menu.
// The test case itself is never shown; the pages go into the scene around it.
Item {
    id: scene
    width: 1200
    height: 1000

    TestCase {
        id: testCase
        name: "VisionPage"
        when: windowShown

        Component {
            id: rootComponent
            TestRoot {}
        }

        function load() {
            const root = createTemporaryObject(rootComponent, scene)
            root.source = Qt.resolvedUrl("../../../ui/Vision.qml")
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

        function test_capture_counter() {
            const root = load()
            const capture = item(root, "captureImage")
            compare(String(capture.source), "image://capture/0")
            for (let i = 0; i < 3; ++i)
                vision.refresh_required()
            compare(String(capture.source), "image://capture/3")
            vision.refresh_end_required()
            compare(String(capture.source), "image://capture/0")
            compare([capture.sourceSize.width, capture.sourceSize.height], [256, 256])
        }

        function test_template_changed() {
            const root = load()
            const templ = item(root, "templImage")
            compare(String(templ.source), "image://templ/1")
            compare([item(root, "fieldWidth").text, item(root, "fieldHeight").text], ["40", "30"])
            vision.templ_x = 120
            vision.templ_y = 90
            vision.templ_changed()
            compare(String(templ.source), "image://templ/2")
            compare([item(root, "fieldWidth").text, item(root, "fieldHeight").text], ["120", "90"])
            vision.templ_x = 40
            vision.templ_y = 30
        }

        function test_buttons_data() {
            return [
                { tag: "Update", button: "buttonUpdate", calls: ["vision.update(64,48)"] },
                { tag: "Train", button: "buttonTrain", calls: ["vision.train()"] },
                { tag: "Calc", button: "buttonCalc", calls: ["vision.calc()"] },
            ]
        }

        function test_buttons(data) {
            const root = load()
            item(root, "fieldWidth").text = "64"
            item(root, "fieldHeight").text = "48"
            mouseClick(item(root, data.button))
            compare(journal.calls, data.calls)
            if (data.tag === "Update")
                compare([vision.templ_x, vision.templ_y], [64, 48])
            vision.templ_x = 40
            vision.templ_y = 30
        }

        // A field without a whole size above 0 keeps the template as it is: nothing is set or
        // asked of the vision object, the fields show the current size again and the footer says why.
        function test_update_refused_data() {
            return [
                { tag: "empty width", width: "", height: "48" },
                { tag: "empty height", width: "64", height: "" },
                { tag: "blanks", width: "  ", height: "48" },
                { tag: "words", width: "abc", height: "48" },
                { tag: "zero", width: "0", height: "0" },
                { tag: "negative", width: "-64", height: "48" },
                { tag: "fraction", width: "64.5", height: "48" },
                { tag: "beyond 32 bits", width: "4294967296", height: "48" },
            ]
        }

        function test_update_refused(data) {
            const root = load()
            proxy.title = ""
            proxy.detail = ""
            item(root, "fieldWidth").text = data.width
            item(root, "fieldHeight").text = data.height
            mouseClick(item(root, "buttonUpdate"))
            compare(journal.calls, [])
            compare([vision.templ_x, vision.templ_y], [40, 30])
            compare([item(root, "fieldWidth").text, item(root, "fieldHeight").text], ["40", "30"])
            compare(proxy.title, "Template size")
            compare(proxy.detail, "Width and height must be whole numbers above 0; the template stays 40 x 30.")
            proxy.title = ""
            proxy.detail = ""
        }

        // Blanks around a size are no fault.
        function test_update_trims() {
            const root = load()
            item(root, "fieldWidth").text = " 64 "
            item(root, "fieldHeight").text = "48"
            mouseClick(item(root, "buttonUpdate"))
            compare(journal.calls, ["vision.update(64,48)"])
            vision.templ_x = 40
            vision.templ_y = 30
        }

        function test_result_fields() {
            const root = load()
            vision.x = 1.5
            vision.y = -2
            vision.a = 90
            vision.q = 0.12345
            compare([item(root, "fieldX").text, item(root, "fieldY").text, item(root, "fieldA").text,
                     item(root, "fieldS").text], ["1.5", "-2", "90", "0.123"])
            verify(item(root, "fieldX").readOnly && item(root, "fieldS").readOnly)
            vision.x = vision.y = vision.a = vision.q = 0
        }

        function test_scenario_label() {
            const root = load()
            vision.scenario = 10
            compare(item(root, "labelScenario").text, "10")
            vision.scenario = 0
        }

        function test_menu_data() {
            const names = ["None", "NG", "Rally", "Identity", "FootPrint", "Socket", "Input", "Output",
                           "Reference", "Nozzle", "CPK/Mark"]
            return names.map((name, n) => ({ tag: name, n: n }))
        }

        // The menu's button stays hidden; its entries still name the scenarios in order.
        function test_menu(data) {
            const root = load()
            verify(!item(root, "buttonPattern").visible)
            const entry = item(root, "patternItem" + data.n)
            compare(entry.text, data.tag)
            entry.triggered()
            compare(journal.calls, ["vision.activateCamera(" + data.n + ")"])
        }
    }
}
