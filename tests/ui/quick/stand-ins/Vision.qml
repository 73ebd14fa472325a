import QtQml 2.15

QtObject {
    property int scenario: 0
    property int templ_x: 40
    property int templ_y: 30
    property real x: 0
    property real y: 0
    property real a: 0
    property real q: 0
    property bool r: false
    signal refresh_required()
    signal refresh_end_required()
    signal templ_changed()
    signal new_result(real x, real y, real a, real q, bool r, int id)
    function activateCamera(n) { journal.add("vision.activateCamera(" + n + ")") }
    function calc() { journal.add("vision.calc()") }
    function new_calc(id) { journal.add("vision.new_calc(" + id + ")") }
    function train() { journal.add("vision.train()") }
    // The size the page set before asking, so a test sees the order.
    function update() { journal.add("vision.update(" + templ_x + "," + templ_y + ")") }
}
