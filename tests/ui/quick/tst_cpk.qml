import QtQuick 2.15
import QtTest 1.15

// The CPK page's table over the window's results, and its "Clear".
// The test case itself is never shown; the pages go into the scene around it.
Item {
    id: scene
    width: 1200
    height: 1000

    TestCase {
        id: testCase
        name: "CpkPage"
        when: windowShown

        Component {
            id: rootComponent
            TestRoot {}
        }

        function load() {
            journal.clear()
            const root = createTemporaryObject(rootComponent, scene)
            root.source = Qt.resolvedUrl("../../../cpk/Cpk.qml")
            verify(root.page, "the page loads")
            // Clicks land where the positioners have put the items.
            waitForRendering(root)
            return root
        }

        function show(root, results) {
            root.results = results
            root.newResult()
            return findChild(root.page, "cpkText").text
        }

        readonly property var twoResults: [[7, 1, 0, 0, 0.9, true], [8, 3, 0, 0, 0.8, false]]
        readonly property string twoTable:
            "index, id, x, y, a, q, r\n" +
            "0, 7,1,0,0,0.9,true\n" +
            "1, 8,3,0,0,0.8,false\n" +
            "axis, lsl, usl, sigma, cpl, cpu, cp, cpk\n" +
            "x,-3.00,3.00,1.41,1.18,0.24,0.71,0.24\n" +
            "y,-3.00,3.00,0.00,Infinity,Infinity,Infinity,Infinity\n"

        function test_table_data() {
            return [
                { tag: "no result", lsl: "-3", usl: "3", results: [], text: "at least 2 samples." },
                { tag: "one result", lsl: "-3", usl: "3", results: [[7, 1, 0, 0, 0.9, true]],
                  text: "at least 2 samples." },
                { tag: "two results", lsl: "-3", usl: "3", results: twoResults, text: twoTable },
                { tag: "lower limit -1", lsl: "-1", usl: "3", results: twoResults,
                  starts: "x,-1.00,3.00,1.41,0.71," },
                { tag: "limits that are not numbers", lsl: "low", usl: "3 mm", results: twoResults,
                  starts: "x,NaN,NaN,1.41,NaN,NaN,NaN,NaN\n" },
            ]
        }

        function test_table(data) {
            const root = load()
            findChild(root.page, "fieldLsl").text = data.lsl
            findChild(root.page, "fieldUsl").text = data.usl
            const text = show(root, data.results)
            if (data.text !== undefined)
                compare(text, data.text)
            else
                verify(text.indexOf("\n" + data.starts) > 0, text)
        }

        function test_initial_limits_and_text() {
            const root = load()
            compare(findChild(root.page, "fieldLsl").text, "-3")
            compare(findChild(root.page, "fieldUsl").text, "3")
            compare(findChild(root.page, "cpkText").text, "")
        }

        // "Clear" empties the window's list, so one new result is again too few.
        function test_clear_then_one_result() {
            const root = load()
            compare(show(root, twoResults), twoTable)
            mouseClick(findChild(root.page, "buttonClear"))
            compare(root.results.length, 0)
            compare(findChild(root.page, "cpkText").text, "")
            // A result as the vision object reports it, through the jog page inside.
            vision.new_result(2, 0, 0, 0.9, true, 9)
            compare(root.results, [[9, 2, 0, 0, 0.9, true]])
            compare(findChild(root.page, "cpkText").text, "at least 2 samples.")
        }

        // Results keep growing until "Clear": each new one rewrites the whole table.
        function test_results_grow() {
            const root = load()
            vision.new_result(1, 0, 0, 0.9, true, 7)
            vision.new_result(3, 0, 0, 0.8, false, 8)
            compare(root.results.length, 2)
            compare(findChild(root.page, "cpkText").text, twoTable)
        }
    }
}
