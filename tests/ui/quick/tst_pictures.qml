import QtQuick 2.15
import QtTest 1.15

// The closing and probing pictures, which no page loads: screenshots in the build's artefacts.
// The test case itself is never shown; the pages go into the scene around it.
Item {
    id: scene
    width: 800
    height: 600

    TestCase {
        id: testCase
        name: "Pictures"
        when: windowShown

        Component {
            id: rootComponent
            TestRoot {
                width: 800
                height: 600
            }
        }

        function shoot(page, file) {
            const root = createTemporaryObject(rootComponent, scene)
            root.source = Qt.resolvedUrl("../../../ui/" + page)
            verify(root.page, page)
            waitForRendering(root)
            let saved = false
            verify(root.page.grabToImage(result => { saved = result.saveToFile(shots.path(file)) }))
            tryVerify(() => saved, 5000, file)
            return root
        }

        function test_uninit() {
            const root = shoot("Uninit.qml", "uninit.png")
            compare(findChild(root.page, "closingText").text, "Closing ...")
            const file = shots.path("uninit.png")
            verify(shots.share(file, "#00ffff") > 0.5, "cyan")
            verify(shots.share(file, "#ff0000") > 0.01, "the red border and text")
        }

        function test_probe() {
            shoot("Probe.qml", "probe.png")
            const file = shots.path("probe.png")
            compare(shots.share(file, "#00ffff"), 1)
        }
    }
}
